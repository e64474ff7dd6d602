// The dialog templates, tray icon and message boxes on Qt 6 Widgets.
#include "desktop/dialog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <future>
#include <map>

#include "zul/desktop.h"
#include "zulqt/message_box.h"

namespace desktop {

namespace {

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::atomic<bool> g_running{false};  // the application is there to show boxes
std::atomic<bool> g_ending{false};   // Quit was asked for

// The window itself: it reports the title bar's close and minimise and Escape
// instead of acting on them.
class DialogWidget : public QWidget {
  public:
    explicit DialogWidget(DialogEvents& events) : events_(events) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Closing the program is Quit's business; the title bar only hides.
        if (g_ending) {
            event->accept();
            return;
        }
        event->ignore();
        events_.OnCloseRequest();
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::WindowStateChange && isMinimized()) events_.OnMinimized();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            events_.OnCancel();
            return;
        }
        // Edits, check boxes and lists leave Enter to the window (push buttons
        // with the focus take it as a click).
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            events_.OnOk();
            return;
        }
        QWidget::keyPressEvent(event);
    }

  private:
    DialogEvents& events_;
};

}  // namespace

// ---- Application ----

struct Application::Impl {
    std::unique_ptr<QApplication> app;
};

Application::Application(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    impl_->app = std::make_unique<QApplication>(argc, argv);
    // Hidden windows must not end the program; only Quit does.
    QApplication::setQuitOnLastWindowClosed(false);
    g_ending = false;
    g_running = true;
}

Application::~Application() {
    g_running = false;
    impl_->app.reset();
}

int Application::Run() {
    int rc = g_ending ? 0 : impl_->app->exec();
    g_running = false;
    g_ending = true;
    return rc;
}

void Application::Quit() {
    g_ending = true;
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

bool Application::DisplayAvailable() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

bool Application::OnInterfaceThread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// ---- Dialog ----

struct Dialog::Impl {
    DialogEvents* events = nullptr;
    std::unique_ptr<DialogWidget> window;
    std::map<int, QWidget*> controls;
    QIcon icon;
    QMenuBar* menu_bar = nullptr;
    QMenu* window_menu = nullptr;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> tray_menu;
    std::vector<std::unique_ptr<QTimer>> timers;
    std::unique_ptr<QObject> hover_filter;  // brings the tray tip up to date on hover

    QWidget* Control(int id) const {
        auto it = controls.find(id);
        return it == controls.end() ? nullptr : it->second;
    }
    // Runs now on the interface thread, or queued there from another thread.
    template <typename F>
    void OnUi(F&& work) {
        if (Application::OnInterfaceThread())
            work();
        else if (window)
            QMetaObject::invokeMethod(window.get(), std::forward<F>(work), Qt::QueuedConnection);
    }
    void BuildMenu(QMenu* into, const MenuTemplate& menu) {
        for (const auto& item : menu.items) {
            if (!item.items.empty()) {
                BuildMenu(into->addMenu(Q(item.text)), item);
            } else if (item.id == 0) {
                into->addSeparator();
            } else {
                int id = item.id;
                QAction* action = into->addAction(Q(item.text));
                action->setObjectName(QString::number(id));
                QObject::connect(action, &QAction::triggered, window.get(),
                                 [this, id] { events->OnCommand(id); });
            }
        }
    }
};

Dialog::Dialog() : impl_(std::make_unique<Impl>()) {}
Dialog::~Dialog() {
    impl_->timers.clear();
    RemoveTrayIcon();
    impl_->controls.clear();
    impl_->window.reset();
}

std::unique_ptr<Dialog> Dialog::Create(const DialogTemplate& tmpl, DialogEvents& events,
                                       std::span<const unsigned char> icon_png) {
    std::unique_ptr<Dialog> self(new Dialog());
    Impl& d = *self->impl_;
    d.events = &events;
    d.window = std::make_unique<DialogWidget>(events);
    QWidget* w = d.window.get();
    w->setObjectName("dialog");
    w->setWindowTitle(Q(tmpl.title));
    QPixmap pixmap;
    if (!icon_png.empty())
        pixmap.loadFromData(icon_png.data(), static_cast<uint>(icon_png.size()), "PNG");
    d.icon = QIcon(pixmap);
    w->setWindowIcon(d.icon);
    w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    // Dialog units: a quarter of the font's average character width, an
    // eighth of its height.
    QFontMetrics fm(w->font());
    const double base_x =
        fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
    const double base_y = fm.height();
    auto px = [&](int du) { return static_cast<int>(du * base_x / 4.0 + 0.5); };
    auto py = [&](int du) { return static_cast<int>(du * base_y / 8.0 + 0.5); };

    int top = 0;
    if (!tmpl.window_menu.items.empty()) {
        d.menu_bar = new QMenuBar(w);
        d.menu_bar->setObjectName("menubar");
        d.window_menu = d.menu_bar->addMenu(Q(tmpl.window_menu.text));
        d.window_menu->setObjectName("windowmenu");
        d.BuildMenu(d.window_menu, tmpl.window_menu);
        top = d.menu_bar->sizeHint().height();
        d.menu_bar->setGeometry(0, 0, px(tmpl.cx), top);
    }
    QFont bold = w->font();
    bold.setWeight(QFont::Bold);

    // Group boxes first, so the controls inside them are drawn over them.
    std::vector<const ControlTemplate*> order;
    for (const auto& c : tmpl.controls)
        if (c.kind == ControlKind::kGroupBox) order.push_back(&c);
    for (const auto& c : tmpl.controls)
        if (c.kind != ControlKind::kGroupBox) order.push_back(&c);
    for (const ControlTemplate* c : order) {
        QWidget* widget = nullptr;
        const int id = c->id;
        switch (c->kind) {
            case ControlKind::kPushButton: {
                auto* b = new QPushButton(Q(c->text), w);
                // Enter on the button that has the focus clicks it.
                b->setAutoDefault(true);
                QObject::connect(b, &QPushButton::clicked, w,
                                 [&events, id] { events.OnCommand(id); });
                widget = b;
                break;
            }
            case ControlKind::kCheckBox: {
                auto* b = new QCheckBox(Q(c->text), w);
                QObject::connect(b, &QCheckBox::clicked, w,
                                 [&events, id](bool on) { events.OnCheckClicked(id, on); });
                widget = b;
                break;
            }
            case ControlKind::kEdit:
            case ControlKind::kPasswordEdit: {
                auto* e = new QLineEdit(w);
                if (c->kind == ControlKind::kPasswordEdit) e->setEchoMode(QLineEdit::Password);
                // Only the user's edits are reported, as they happen.
                QObject::connect(e, &QLineEdit::textEdited, w, [&events, id](const QString& t) {
                    QByteArray utf8 = t.toUtf8();
                    events.OnEditChanged(id, std::string_view(utf8.constData(), utf8.size()));
                });
                widget = e;
                break;
            }
            case ControlKind::kDropDownList: {
                auto* box = new QComboBox(w);
                box->setEditable(false);
                QObject::connect(box, &QComboBox::activated, w, [&events, id](int index) {
                    events.OnSelectionChanged(id, index);
                });
                widget = box;
                break;
            }
            case ControlKind::kGroupBox: {
                auto* g = new QGroupBox(Q(c->text), w);
                widget = g;
                break;
            }
            case ControlKind::kStatic: {
                auto* l = new QLabel(Q(c->text), w);
                l->setWordWrap(true);
                l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                widget = l;
                break;
            }
        }
        if (c->bold) {
            if (c->kind == ControlKind::kGroupBox)
                widget->setStyleSheet("QGroupBox { font-weight: bold; }");
            else
                widget->setFont(bold);
        }
        widget->setGeometry(px(c->x), top + py(c->y), px(c->cx), py(c->cy));
        widget->setEnabled(!c->disabled);
        if (id != 0) {
            widget->setObjectName(QString::number(id));
            d.controls[id] = widget;
        }
    }
    d.window->setFixedSize(px(tmpl.cx), top + py(tmpl.cy));
    return self;
}

void Dialog::SetText(int id, std::string_view text) {
    impl_->OnUi([this, id, t = Q(text)] {
        QWidget* w = impl_->Control(id);
        // The same text again would only move the cursor of someone typing.
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            if (e->text() != t) e->setText(t);
        } else if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->setText(t);
        else if (auto* l = qobject_cast<QLabel*>(w))
            l->setText(t);
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            g->setTitle(t);
    });
}

void Dialog::SetCheck(int id, bool checked) {
    impl_->OnUi([this, id, checked] {
        if (auto* b = qobject_cast<QCheckBox*>(impl_->Control(id))) b->setChecked(checked);
    });
}

void Dialog::Enable(int id, bool enabled) {
    impl_->OnUi([this, id, enabled] {
        if (QWidget* w = impl_->Control(id)) w->setEnabled(enabled);
    });
}

void Dialog::AddString(int id, std::string_view text) {
    impl_->OnUi([this, id, t = Q(text)] {
        if (auto* box = qobject_cast<QComboBox*>(impl_->Control(id))) box->addItem(t);
    });
}

void Dialog::SetCurSel(int id, int index) {
    impl_->OnUi([this, id, index] {
        if (auto* box = qobject_cast<QComboBox*>(impl_->Control(id))) box->setCurrentIndex(index);
    });
}

void Dialog::Post(std::function<void()> work) {
    if (impl_->window)
        QMetaObject::invokeMethod(impl_->window.get(), std::move(work), Qt::QueuedConnection);
}

bool Dialog::IsEnabled(int id) const {
    QWidget* w = impl_->Control(id);
    return w != nullptr && w->isEnabled();
}

bool Dialog::IsVisible() const { return impl_->window->isVisible(); }

void Dialog::Show() {
    QWidget* w = impl_->window.get();
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->showNormal();
    w->raise();
    w->activateWindow();
}

void Dialog::ShowMinimized() { impl_->window->showMinimized(); }
void Dialog::Hide() { impl_->window->hide(); }
void Dialog::Minimize() { impl_->window->showMinimized(); }

void Dialog::Every(int ms, std::function<void()> tick) {
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, impl_->window.get(), std::move(tick));
    timer->start(ms);
    impl_->timers.push_back(std::move(timer));
}

void Dialog::After(int ms, std::function<void()> work) {
    QTimer::singleShot(ms, impl_->window.get(), std::move(work));
}

namespace {

// Qt shows an X11 tray icon's tip from its own widget; a hover there is the
// moment to bring the tip up to date, as the tray's mouse-move callback did.
class TrayHoverFilter : public QObject {
  public:
    explicit TrayHoverFilter(DialogEvents& events) : events_(events) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ToolTip &&
            qstrcmp(watched->metaObject()->className(), "QSystemTrayIconSys") == 0)
            events_.OnTray(TrayEvent::kHover);
        return false;
    }

  private:
    DialogEvents& events_;
};

}  // namespace

bool Dialog::AddTrayIcon(const MenuTemplate& menu, std::string_view tip) {
    Impl& d = *impl_;
    if (d.tray) {
        d.tray->show();
        return true;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    d.tray = std::make_unique<QSystemTrayIcon>(d.icon);
    d.tray->setObjectName("tray");
    d.tray->setToolTip(Q(tip));
    d.tray_menu = std::make_unique<QMenu>();
    d.tray_menu->setObjectName("traymenu");
    d.BuildMenu(d.tray_menu.get(), menu);
    // The menu is shown by ShowTrayMenuAtCursor when the program asks for it.
    QObject::connect(d.tray.get(), &QSystemTrayIcon::activated, d.window.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 impl_->events->OnTray(TrayEvent::kLeftDown);
                                 break;
                             case QSystemTrayIcon::DoubleClick:
                                 impl_->events->OnTray(TrayEvent::kDoubleClick);
                                 break;
                             case QSystemTrayIcon::Context:
                                 impl_->events->OnTray(TrayEvent::kContextMenu);
                                 break;
                             default:
                                 break;
                         }
                     });
    if (!d.hover_filter) {
        d.hover_filter = std::make_unique<TrayHoverFilter>(*d.events);
        QCoreApplication::instance()->installEventFilter(d.hover_filter.get());
    }
    d.tray->show();
    return true;
}

bool Dialog::TrayShown() const { return impl_->tray && impl_->tray->isVisible(); }

void Dialog::SetTrayTip(std::string_view tip) {
    if (impl_->tray) impl_->tray->setToolTip(Q(tip));
}

void Dialog::RemoveTrayIcon() {
    impl_->hover_filter.reset();
    if (impl_->tray) impl_->tray->hide();
    impl_->tray.reset();
    impl_->tray_menu.reset();
}

void Dialog::ShowTrayMenuAtCursor() {
    if (!impl_->tray_menu) return;
    // Bottom-aligned at the cursor, as a menu from a panel at the screen's foot.
    QPoint at = QCursor::pos();
    QSize size = impl_->tray_menu->sizeHint();
    impl_->tray_menu->popup(QPoint(at.x(), at.y() - size.height()));
}

int Dialog::MessageBox(std::string_view text, std::string_view caption) {
    if (!g_running || g_ending || !impl_->window) return 1;
    QString t = Q(text), c = Q(caption);
    // The one message box of the project's Qt programs.
    auto show = [this, t, c] {
        zulqt::ShowMessageBox(impl_->window.get(), t, c, ZUL_MB_OK | ZUL_MB_DEFBUTTON1);
    };
    if (Application::OnInterfaceThread()) {
        show();
        return 1;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto shown = done->get_future();
    QMetaObject::invokeMethod(
        impl_->window.get(),
        [show, done] {
            if (!g_ending) show();
            done->set_value();
        },
        Qt::QueuedConnection);
    // The calling thread waits for OK, as a modal box would make it; the end
    // of the program releases it.
    while (shown.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (g_ending || !g_running) break;
    return 1;
}

void Dialog::AboutBox(std::string_view title, std::string_view text) {
    QDialog about(impl_->window.get());
    about.setObjectName("about");
    about.setWindowTitle(Q(title));
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel();
    icon->setPixmap(impl_->icon.pixmap(32, 32));
    row->addWidget(icon);
    row->addWidget(new QLabel(Q(text)));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
    auto* column = new QVBoxLayout(&about);
    column->addLayout(row);
    column->addWidget(buttons);
    about.exec();
}

bool OpenWithDefaultHandler(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(Q(path)).absoluteFilePath()));
}

}  // namespace desktop
