// The main dialog of the control panel, its about box and the restart window.
#include "panel_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cstring>
#include <memory>

#include "messages.h"
#include "win32_error.h"

namespace lwpanel {

const char* const kColumnHeaders[kColumns] = {"Cable",
                                              "Max instances",
                                              "MS per int",
                                              "      SR range      ",
                                              "BPS range",
                                              "NC range",
                                              "Stream fmt limit",
                                              "Volume ctl",
                                              "    SR    ",
                                              " BPS ",
                                              " NC ",
                                              "In strms",
                                              "Out strms",
                                              ""};

const char* LimitingName(uint32_t mode) {
    static const char* const kNames[] = {"None", "Cable range", "Cable format"};
    return mode < 3 ? kNames[mode] : "";
}

QString VersionText(const lwcable::DriverInfo& info) {
    QString text = QString::asprintf("Loopwire %u.%02u", info.MajorVersion, info.MinorVersion);
    if (info.BetaNumber != 0) text += QString::asprintf(" beta %u", info.BetaNumber);
    return text;
}

namespace {

constexpr const char* kInUseText =
    "To have your changes be applied, the driver must be restarted.\n"
    "Driver restart is possible only when it is idle. Some applications\n"
    "are using the driver now and prevent it from be restarted. Please stop all\n"
    "audio activity and probably close your audio applications.\n\n"
    "Restart the driver now?\n";

// Fields of the cable format (a WAVEFORMATEXTENSIBLE, unaligned in the record).
struct CableFormat {
    uint32_t rate = 0;
    uint32_t bits = 0;  // valid bits per sample
    uint32_t channels = 0;
};

CableFormat FormatOf(const lwcable::CableInfo& info) {
    const uint8_t* b = info.CableFormat.bytes;
    auto word16 = [b](size_t at) { return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8; };
    CableFormat f;
    f.channels = word16(2);
    std::memcpy(&f.rate, b + 4, 4);
    // A plain WAVEFORMATEX has no valid-bits field; its container size is the sample size.
    f.bits = word16(0) == 0xFFFE ? word16(18) : word16(14);
    return f;
}

bool Busy(const lwcable::CableInfo& info) { return info.CaptureStreams + info.RenderStreams != 0; }

QString Number(uint32_t v) { return QString::number(v); }

QString Range(uint32_t lo, uint32_t hi) { return QString::asprintf("%u..%u", lo, hi); }

}  // namespace

UpDown::UpDown(QLineEdit* buddy, uint32_t low, uint32_t high, QWidget* parent)
    : QWidget(parent), buddy_(buddy), low_(low), high_(high), position_(low > 1 ? low : 1) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int delta : {+1, -1}) {
        auto* b = new QToolButton(this);
        b->setArrowType(delta > 0 ? Qt::UpArrow : Qt::DownArrow);
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedSize(16, 11);
        connect(b, &QToolButton::clicked, this, [this, delta] { Step(delta); });
        layout->addWidget(b);
    }
    buddy_->installEventFilter(this);
    buddy_->setText(Number(position_));
}

void UpDown::Step(int delta) {
    if (auto v = ParseEditNumber(buddy_->text().toStdString())) position_ = *v;
    position_ = std::clamp(position_, low_, high_);
    if (delta > 0 && position_ < high_) ++position_;
    if (delta < 0 && position_ > low_) --position_;
    buddy_->setText(Number(position_));
}

bool UpDown::eventFilter(QObject* watched, QEvent* event) {
    if (watched == buddy_ && event->type() == QEvent::EnabledChange)
        setEnabled(buddy_->isEnabled());
    if (watched == buddy_ && event->type() == QEvent::KeyPress && buddy_->isEnabled()) {
        int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? +1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    QFont font = QApplication::font("QMessageBox");
    font.setUnderline(true);
    setFont(font);
    QPalette p = palette();
    QColor link = QApplication::palette().color(QPalette::Link);
    p.setColor(QPalette::WindowText, link.isValid() ? link : QColor(Qt::blue));
    setPalette(p);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
}

QString LinkLabel::Url() const {
    return text().contains('@') ? "mailto:" + text() : "http://" + text();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    QDesktopServices::openUrl(QUrl(Url()));
    QLabel::mouseReleaseEvent(event);
}

AboutBox::AboutBox(const lwcable::DriverInfo& info, QWidget* parent) : QDialog(parent) {
    setObjectName("102");
    setWindowTitle("About");
    auto* layout = new QVBoxLayout(this);
    auto* product = new QLabel(VersionText(info), this);
    product->setObjectName("1009");
    auto* owner = new QLabel("Part of Tellbox, the voice attendant. Free software.", this);
    owner->setObjectName("1010");
    auto* mail = new LinkLabel("loopwire@tellbox.example.org", this);
    mail->setObjectName("1011");
    auto* home = new LinkLabel("www.tellbox.example.org/loopwire", this);
    home->setObjectName("1012");
    auto* close = new QPushButton("Close", this);
    close->setObjectName("1");
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    for (QWidget* w : {static_cast<QWidget*>(product), static_cast<QWidget*>(owner),
                       static_cast<QWidget*>(mail), static_cast<QWidget*>(home)}) {
        layout->addWidget(w, 0, Qt::AlignHCenter);
    }
    layout->addWidget(close, 0, Qt::AlignHCenter);
}

PanelDialog::PanelDialog(DriverLink& link, QString module_dir, QWidget* parent)
    : QDialog(parent), link_(link), module_dir_(std::move(module_dir)) {
    Build();
    connect(&timer_, &QTimer::timeout, this, &PanelDialog::OnTimer);
}

void PanelDialog::Build() {
    setObjectName("101");
    setWindowTitle("LPW Control Panel");
    setWindowIcon(style()->standardIcon(QStyle::SP_MediaVolume));

    auto edit = [this](const char* id, uint32_t low, uint32_t high, QGridLayout* grid, int row,
                       int column) {
        auto* e = new QLineEdit(this);
        e->setObjectName(id);
        e->setMaxLength(19);
        e->setAlignment(Qt::AlignRight);
        e->setFixedWidth(e->fontMetrics().horizontalAdvance("00000000") + 8);
        auto* box = new QHBoxLayout;
        box->setSpacing(0);
        box->addWidget(e);
        box->addWidget(new UpDown(e, low, high, this));
        grid->addLayout(box, row, column);
        return e;
    };
    auto label = [this](const char* text) { return new QLabel(text, this); };

    auto* driver_box = new QGroupBox("Driver parameters", this);
    auto* driver_grid = new QGridLayout(driver_box);
    driver_grid->addWidget(label("Cables"), 0, 0);
    cables_edit_ = edit("1002", 1, 256, driver_grid, 0, 1);
    cables_edit_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]*"), cables_edit_));
    set_cables_ = new QPushButton("Set", driver_box);
    set_cables_->setObjectName("1004");
    driver_grid->addWidget(set_cables_, 0, 2);
    driver_grid->setColumnStretch(3, 1);

    auto* cable_box = new QGroupBox("Cable parameters", this);
    auto* grid = new QGridLayout(cable_box);
    const struct {
        const char* name;
        const char *low_id, *high_id;
        uint32_t low, high;
    } kRanges[] = {{"SR", "1009", "1010", 200, 1000000},
                   {"BPS", "1011", "1012", 8, 32},
                   {"NC", "1015", "1016", 1, 8}};
    QLineEdit* range_edits[6];
    for (int r = 0; r < 3; ++r) {
        grid->addWidget(label(kRanges[r].name), r, 0);
        range_edits[2 * r] = edit(kRanges[r].low_id, kRanges[r].low, kRanges[r].high, grid, r, 1);
        grid->addWidget(label(".."), r, 2);
        range_edits[2 * r + 1] =
            edit(kRanges[r].high_id, kRanges[r].low, kRanges[r].high, grid, r, 3);
    }
    min_rate_ = range_edits[0];
    max_rate_ = range_edits[1];
    min_bits_ = range_edits[2];
    max_bits_ = range_edits[3];
    min_channels_ = range_edits[4];
    max_channels_ = range_edits[5];
    grid->setColumnMinimumWidth(4, 16);
    grid->addWidget(label("Max inst"), 0, 5);
    max_instances_ = edit("1008", 1, 100, grid, 0, 6);
    grid->addWidget(label("Ms per int"), 1, 5);
    ms_per_int_ = edit("1005", 1, 20, grid, 1, 6);
    grid->setColumnMinimumWidth(7, 16);
    grid->addWidget(label("Stream fmt limit"), 0, 8);
    limiting_ = new QComboBox(cable_box);
    limiting_->setObjectName("1006");
    limiting_->addItems({"None", "Cable range", "Cable format"});
    grid->addWidget(limiting_, 0, 9);
    volume_ = new QCheckBox("Volume control", cable_box);
    volume_->setObjectName("1017");
    volume_->setLayoutDirection(Qt::RightToLeft);  // text on the left
    grid->addWidget(volume_, 1, 8, 1, 2, Qt::AlignLeft);
    set_cable_ = new QPushButton("Set", cable_box);
    set_cable_->setObjectName("1007");
    grid->addWidget(set_cable_, 2, 9, Qt::AlignRight);
    grid->setColumnStretch(10, 1);

    list_ = new QTreeWidget(this);
    list_->setObjectName("1000");
    list_->setColumnCount(kColumns);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSortingEnabled(false);
    list_->header()->setSectionsClickable(false);
    list_->header()->setSectionsMovable(false);
    list_->header()->setDefaultAlignment(Qt::AlignCenter);
    QStringList headers;
    for (const char* h : kColumnHeaders) headers << h;
    list_->setHeaderLabels(headers);
    list_->header()->setMinimumSectionSize(8);  // the empty last column may shrink away
    // Every column as wide as its header; the last one takes the rest.
    for (int c = 0; c < kColumns; ++c)
        list_->header()->resizeSection(c, list_->header()->sectionSizeHint(c));
    list_->header()->setStretchLastSection(true);
    list_->setMinimumHeight(160);
    // Wide enough for every column, so the live format and stream counts are in view.
    int width = 0;
    for (int c = 0; c + 1 < kColumns; ++c) width += list_->header()->sectionSize(c);
    list_->setMinimumWidth(width + 2 * list_->frameWidth() + list_->header()->minimumSectionSize() +
                           2);

    about_ = new QPushButton("About", this);
    about_->setObjectName("10");
    help_ = new QPushButton("Help", this);
    help_->setObjectName("9");
    exit_ = new QPushButton("Exit", this);
    exit_->setObjectName("2");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {about_, help_, exit_}) buttons->addWidget(b);

    // Return in an edit applies nothing by itself: only the buttons do.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto* top = new QHBoxLayout;
    top->addWidget(driver_box);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(cable_box);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    cables_edit_->setEnabled(false);
    set_cables_->setEnabled(false);
    max_instances_->setEnabled(false);
    help_->setEnabled(false);

    connect(list_, &QTreeWidget::itemSelectionChanged, this, &PanelDialog::OnSelectionChanged);
    connect(set_cables_, &QPushButton::clicked, this, &PanelDialog::OnSetCables);
    connect(set_cable_, &QPushButton::clicked, this, &PanelDialog::OnSetCableParameters);
    connect(about_, &QPushButton::clicked, this, &PanelDialog::OnAbout);
    connect(help_, &QPushButton::clicked, this, &PanelDialog::OnHelp);
    connect(exit_, &QPushButton::clicked, this, [this] { done(1); });
    resize(sizeHint().width(), 420);
}

bool PanelDialog::Initialise() {
    QFile help(module_dir_ + "/lpw.chm");
    help_->setEnabled(help.open(QIODevice::ReadOnly));
    if (!FillList()) {
        done(0);
        return false;
    }
    timer_.start(500);
    refresh_counter_ = 1;
    return true;
}

void PanelDialog::done(int code) {
    ended_ = true;
    timer_.stop();
    QDialog::done(code);
}

void PanelDialog::reject() { done(1); }

void PanelDialog::Error(const std::string& text) {
    Suspend s(this);
    ShowError(this, text);
}

std::string PanelDialog::DriverError(const char* templ, const lwcabled::Error& e) {
    std::string text = ErrorText(Win32FromError(e));
    return Format(templ, text.c_str());
}

bool PanelDialog::FillList() {
    auto info = link_.GetDriverInfo();
    if (!info) {
        Error(DriverError("Cannot get driver info (%s)", info.error()));
        return false;
    }
    cables_edit_->setText(Number(info->NumberOfCables));
    list_->clear();
    cables_shown_ = info->NumberOfCables;
    for (uint32_t i = 0; i < cables_shown_; ++i) {
        auto* item = new QTreeWidgetItem(list_);
        for (int c = 0; c < kColumns; ++c) item->setTextAlignment(c, Qt::AlignCenter);
    }
    selected_ = 0;
    if (!RefreshRows()) return false;
    if (auto* first = list_->topLevelItem(0)) {
        list_->setCurrentItem(first);
        first->setSelected(true);
        list_->setFocus();
    }
    return true;
}

bool PanelDialog::RefreshRows() {
    bool any_busy = false, selected_busy = false;
    for (uint32_t i = 0; i < cables_shown_; ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(i));
        if (!item) break;
        item->setText(0, QString::asprintf("%5d", static_cast<int>(i + 1)));
        auto info = link_.GetCableInfo(i);
        if (!info) {
            std::string text = ErrorText(Win32FromError(info.error()));
            Error(Format("Cannot get cable %u info (%s)", i, text.c_str()));
            return false;
        }
        const lwcable::CableRange& r = info->Range;
        item->setText(1, Number(info->MaxInstances));
        item->setText(2, Number(info->MsPerInt));
        item->setText(3, Range(r.MinRate, r.MaxRate));
        item->setText(4, Range(r.MinBits, r.MaxBits));
        item->setText(5, Range(r.MinChannels, r.MaxChannels));
        item->setText(6, LimitingName(info->FormatLimiting));
        item->setText(7, info->VolumeControl ? "Enabled" : "Disabled");
        bool busy = Busy(*info);
        CableFormat f = FormatOf(*info);
        uint32_t live[5] = {f.rate, f.bits, f.channels, info->CaptureStreams, info->RenderStreams};
        for (int c = 0; c < 5; ++c) item->setText(8 + c, busy ? Number(live[c]) : QString());
        any_busy = any_busy || busy;
        if (i == selected_) selected_busy = busy;
    }
    SetEnabledState(any_busy, selected_busy);
    return true;
}

bool PanelDialog::MayChangeDriverSettings() {
    PrivilegeResult p = TestPrivilege(link_.socket_path());
    switch (p.failure) {
        case PrivilegeFailure::kNone:
            return true;
        case PrivilegeFailure::kNotHeld:
            return false;
        case PrivilegeFailure::kToken:
            Error("Cannot open process token (" + ErrorText(p.code) + ")");
            return false;
        case PrivilegeFailure::kLookup:
            Error("Cannot lookup privilege value (" + ErrorText(p.code) + ")");
            return false;
    }
    return false;
}

void PanelDialog::SetEnabledState(bool any_busy, bool selected_busy) {
    bool driver_wide = MayChangeDriverSettings() && !any_busy;
    for (QWidget* w : {static_cast<QWidget*>(cables_edit_), static_cast<QWidget*>(set_cables_),
                       static_cast<QWidget*>(max_instances_)})
        w->setEnabled(driver_wide);
    for (QWidget* w :
         std::initializer_list<QWidget*>{ms_per_int_, min_rate_, max_rate_, min_bits_, max_bits_,
                                         min_channels_, max_channels_, limiting_, volume_})
        w->setEnabled(!selected_busy);
    set_cable_->setEnabled(driver_wide || !selected_busy);
}

void PanelDialog::ShowSelectedCable() {
    auto driver = link_.GetDriverInfo();
    if (!driver) {
        Error(DriverError("Cannot get driver info (%s)", driver.error()));
        return;
    }
    auto info = link_.GetCableInfo(selected_);
    if (!info) {
        std::string text = ErrorText(Win32FromError(info.error()));
        Error(Format("Cannot get cable %u info (%s)", selected_, text.c_str()));
        return;
    }
    SetEnabledState(driver->OpenStreams != 0, Busy(*info));
    limiting_->setCurrentIndex(info->FormatLimiting < 3 ? static_cast<int>(info->FormatLimiting)
                                                        : -1);
    volume_->setChecked(info->VolumeControl != 0);
    const lwcable::CableRange& r = info->Range;
    max_instances_->setText(Number(info->MaxInstances));
    ms_per_int_->setText(Number(info->MsPerInt));
    min_rate_->setText(Number(r.MinRate));
    max_rate_->setText(Number(r.MaxRate));
    min_bits_->setText(Number(r.MinBits));
    max_bits_->setText(Number(r.MaxBits));
    min_channels_->setText(Number(r.MinChannels));
    max_channels_->setText(Number(r.MaxChannels));
}

void PanelDialog::OnTimer() {
    if (ended_ || refresh_counter_ <= 0) return;
    Suspend s(this);  // a refresh that shows a message must not start another one
    auto info = link_.GetDriverInfo();
    if (!info) {
        Error(DriverError("Cannot get driver info (%s)", info.error()));
        done(1);
        return;
    }
    if (info->NumberOfCables != cables_shown_ && !FillList()) {
        done(1);
        return;
    }
    if (!RefreshRows()) done(1);
}

void PanelDialog::OnSelectionChanged() {
    const QList<QTreeWidgetItem*> rows = list_->selectedItems();
    if (rows.isEmpty()) return;
    int index = list_->indexOfTopLevelItem(rows.first());
    if (index < 0) return;
    selected_ = static_cast<uint32_t>(index);
    ShowSelectedCable();
}

void PanelDialog::OnSetCables() {
    Suspend s(this);
    std::optional<uint32_t> count = ParseEditNumber(cables_edit_->text().toStdString());
    if (count && *count == cables_shown_) return;
    if (!count || *count < 1 || *count > 256) {
        Error(Format("Invalid number of cables.\nMust be in range %u..%u", 1u, 256u));
        cables_edit_->setText(Number(cables_shown_));
        return;
    }
    Status set = link_.SetCableCount(*count);
    if (!set) {
        std::string text = ErrorText(Win32FromError(set.error()));
        Error(Format("Cannot set number of cables to %u (%s)", *count, text.c_str()));
        cables_edit_->setText(Number(cables_shown_));
        return;
    }
    auto info = link_.GetDriverInfo();
    if (!info) {
        Error(DriverError("Cannot get driver info (%s)", info.error()));
        cables_edit_->setText(Number(cables_shown_));
        return;
    }
    if (info->ControlRestartNeeded && (!RestartDriver() || !FillList())) done(1);
}

void PanelDialog::OnSetCableParameters() {
    Suspend s(this);
    struct Field {
        QLineEdit* edit;
        uint32_t low, high;
        const char* message;
        uint32_t value = 0;
    };
    Field max_instances{max_instances_, 1, 100,
                        "Invalid maximum instances. Must be in range %u..%u"};
    Field ms{ms_per_int_, 1, 20, "Invalid number of ms per int. Must be in range %u..%u"};
    Field min_rate{min_rate_, 200, 1000000, "Invalid minimum sample rate. Must be in range %u..%u"};
    Field max_rate{max_rate_, 200, 1000000, "Invalid maximum sample rate. Must be in range %u..%u"};
    Field min_bits{min_bits_, 8, 32, "Invalid minimum bits per sample. Must be in range %u..%u"};
    Field max_bits{max_bits_, 8, 32, "Invalid maximum bits per sample. Must be in range %u..%u"};
    Field min_ch{min_channels_, 1, 8,
                 "Invalid minimum number of channels. Must be in range %u..%u"};
    Field max_ch{max_channels_, 1, 8,
                 "Invalid maximum number of channels. Must be in range %u..%u"};
    // Reads one edit; on an error shows it and the selected cable again, dropping the edits.
    auto read = [this](Field& f) {
        std::optional<uint32_t> v = ParseEditNumber(f.edit->text().toStdString());
        if (v && *v >= f.low && *v <= f.high) {
            f.value = *v;
            return true;
        }
        Error(Format(f.message, f.low, f.high));
        ShowSelectedCable();
        return false;
    };
    auto ordered = [this](const Field& low, const Field& high, const char* message) {
        if (high.value >= low.value) return true;
        Error(message);
        ShowSelectedCable();
        return false;
    };
    if (!read(max_instances) || !read(ms)) return;
    bool volume = volume_->isChecked();
    if (!read(min_rate) || !read(max_rate) ||
        !ordered(min_rate, max_rate, "Maximum sample rate must be greater than minimum"))
        return;
    if (!read(min_bits) || !read(max_bits) ||
        !ordered(min_bits, max_bits, "Maximum bits per sample must be greater than minimum"))
        return;
    if (!read(min_ch) || !read(max_ch) ||
        !ordered(min_ch, max_ch, "Maximum number of channels must be greater than minimum"))
        return;
    uint32_t limiting = static_cast<uint32_t>(std::max(limiting_->currentIndex(), 0));

    const uint32_t cable = selected_;
    auto report = [this](const Status& st, const char* templ) {
        if (!st) Error(DriverError(templ, st.error()));
    };
    report(link_.SetVolumeControl(cable, volume), "Cannot set Volume Control value (%s)");
    report(link_.SetMsPerInt(cable, ms.value), "Cannot set Ms Per Int value (%s)");
    report(link_.SetRange(cable, {min_rate.value, max_rate.value, min_bits.value, max_bits.value,
                                  min_ch.value, max_ch.value}),
           "Cannot set data range (%s)");
    report(link_.SetFormatLimiting(cable, limiting), "Cannot set stream format limiting type (%s)");
    auto info = link_.GetCableInfo(cable);
    if (!info) {
        std::string text = ErrorText(Win32FromError(info.error()));
        Error(Format("Cannot get cable %u info (%s)", cable, text.c_str()));
        done(0);
        return;
    }
    if (max_instances.value == info->MaxInstances) return;
    Status set = link_.SetMaxInstances(cable, max_instances.value);
    if (!set) {
        Error(DriverError("Cannot set Max Instances value (%s)", set.error()));
        return;
    }
    auto driver = link_.GetDriverInfo();
    if (!driver) {
        Error(DriverError("Cannot get driver info (%s)", driver.error()));
        return;
    }
    if (driver->ControlRestartNeeded && (!RestartDriver() || !FillList())) done(1);
}

bool PanelDialog::RestartDriver() {
    auto info = link_.GetDriverInfo();
    if (!info) {
        Error(DriverError("Cannot get driver info (%s)", info.error()));
        return false;
    }
    if (info->OpenStreams != 0) {
        Suspend s(this);
        QMessageBox ask(QMessageBox::Warning, "The driver is in use", kInUseText,
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        // The text brings its own line breaks: room for its longest line.
        int widest = 0;
        for (const QString& line : QString(kInUseText).split('\n'))
            widest = std::max(widest, ask.fontMetrics().horizontalAdvance(line));
        ask.setStyleSheet(QString("QLabel#qt_msgbox_label { min-width: %1px; }").arg(widest + 8));
        if (ask.exec() != QMessageBox::Ok) return true;  // the changes wait for a later restart
    }
    const bool was_open = link_.is_open();
    link_.Close();

    // A small window without a caption while the host reloads the driver.
    auto wait = std::make_unique<QWidget>(this, Qt::Tool | Qt::FramelessWindowHint);
    wait->setObjectName("103");
    auto* text = new QLabel("Restarting driver, please wait...", wait.get());
    auto* box = new QVBoxLayout(wait.get());
    box->setContentsMargins(24, 16, 24, 16);
    box->addWidget(text);
    wait->adjustSize();
    wait->move(geometry().center() - wait->rect().center());
    wait->show();
    QApplication::processEvents();

    bool restarted = false;
    FindResult found = FindHost();
    if (!found.host) {
        Error(FindMessage(found.error));
    } else {
        auto conn = lwcabled::Connection::Connect(found.host->socket_path);
        if (!conn) {
            std::string e = ErrorText(Win32FromError(conn.error()));
            Error(
                Format("Cannot set propchange params: State=%u, Scope=%u (%s)", 3u, 2u, e.c_str()));
        } else if (Status st = conn->Restart(false); !st) {
            Error(DriverError("Cannot change device property (%s)", st.error()));
        } else {
            restarted = true;
        }
    }
    wait.reset();
    if (!restarted) {
        Suspend s(this);
        std::fprintf(stderr, "lwpanel: Unable to restart driver automatically.\n");
        QMessageBox failed(QMessageBox::Critical, "Cannot restart the driver",
                           "Unable to restart driver automatically. Changes will be\n"
                           "in effect after Windows restart.",
                           QMessageBox::Ok, this);
        failed.exec();
        return false;
    }
    if (was_open) {
        if (Status st = link_.Open(found.host->socket_path); !st) {
            Error(DriverError("Cannot open driver (%s)", st.error()));
            return false;
        }
    }
    return true;
}

void PanelDialog::OnAbout() {
    Suspend s(this);
    auto info = link_.GetDriverInfo();
    if (!info) return;  // the box closes at once
    AboutBox box(*info, this);
    box.exec();
}

void PanelDialog::OnHelp() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(module_dir_ + "/lpw.chm"));
}

}  // namespace lwpanel
