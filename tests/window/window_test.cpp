// The main window driven through its widgets (QTest) in this process, on a
// private X display with a real tray host, a cable host and the simulated
// Skype client: the settings load and handlers, the tray menu and tip, hiding
// and showing, Help, the about box and Escape. Screenshots go to the test output.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <functional>

#include "desktop/dialog.h"
#include "desktop/toolkit_leaks.h"
#include "shell/main_window.h"
#include "shell/run.h"
#include "shell/settings.h"
#include "skype/shared_state.h"
#include "speech/tts.h"
#include "window_fixture.h"

TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS

namespace {

using namespace window_test;
using namespace std::chrono_literals;

int g_argc = 1;
char g_name[] = "tellbox";
char* g_argv[] = {g_name, nullptr};

class MainWindowTest : public ::testing::Test {
  protected:
    virtual std::string Scenario() const { return "idle.scn"; }
    void SetUp() override {
        desk_.Start(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(desk_.ok());
        desk_.Adopt();
        // The desktop's default handler for Help: records what it was asked to open.
        fs::path opener = desk_.dir() / "bin" / "xdg-open";
        ASSERT_TRUE(testsupport::WriteFile(
            opener, "#!/bin/sh\necho \"$@\" >> '" + (desk_.dir() / "opened.txt").string() + "'\n"));
        fs::permissions(opener, fs::perms::owner_all);
        old_ = fs::current_path();
        fs::current_path(desk_.run());
        StartIn(desk_, sim_,
                {SKYPESIM_BIN, "--name", "sim", "--stay", "--record-dir",
                 (desk_.dir() / "rec").string(), "--sms-log", (desk_.dir() / "sms.txt").string(),
                 std::string(SCENARIO_DIR) + "/" + Scenario()},
                desk_.dir() / "skypesim.out");
        ASSERT_FALSE(HasFatalFailure());
        app_ = std::make_unique<desktop::Application>(g_argc, g_argv);
        watcher_.setInterval(30);
        QObject::connect(&watcher_, &QTimer::timeout, [this] { AnswerModal(); });
        watcher_.start();
        OpenMainWindow(false);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "dialog") dialog_ = w;
        ASSERT_NE(dialog_, nullptr);
        // The settings come once Skype is attached; the voices from the speech thread.
        ASSERT_TRUE(Until([] { return g_bSkypeReady == 1 || EngineThreadDone(); }, 90s));
        ASSERT_EQ(g_bSkypeReady, 1) << ReadFile(desk_.dir() / "skypesim.out");
        // What the load sent to the controls before it ended.
        QCoreApplication::processEvents();
        ASSERT_TRUE(Until([this] { return Get<QComboBox>(kIdVoiceList)->count() > 0; }, 30s));
    }
    void TearDown() override {
        watcher_.stop();
        if (app_) CloseMainWindow();
        app_.reset();
        sim_.Stop(10s);
        if (!old_.empty()) fs::current_path(old_);
    }

    // After the pending paints, so the picture shows what the test just did.
    void Shot(const std::string& name) {
        QTest::qWait(300);
        desk_.Shot(name);
    }
    template <typename T>
    T* Get(int id) {
        T* w = dialog_->findChild<T*>(QString::number(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QTest::qWait(20);
        }
        return true;
    }
    // Message boxes and the about box are answered as a user would, after a
    // screenshot; what they said is kept.
    void AnswerModal() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible() || modal == answered_) return;
        answered_ = modal;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes_.push_back(box->windowTitle().toStdString() + "|" + box->text().toStdString());
            EXPECT_EQ(box->parentWidget(), dialog_) << "a box owned by the main window";
            Shot("box" + std::to_string(boxes_.size()));
            box->button(QMessageBox::Ok)->click();
        } else if (auto* about = qobject_cast<QDialog*>(modal)) {
            std::string texts;
            for (QLabel* l : about->findChildren<QLabel*>()) texts += l->text().toStdString();
            boxes_.push_back(about->windowTitle().toStdString() + "|" + texts);
            Shot("about");
            about->accept();
        }
    }
    // Types as the user does: the field's text is replaced key by key.
    void Retype(int id, const QString& text) {
        auto* edit = Get<QLineEdit>(id);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
    // On the box itself: a click beside a short text is no click on a check box.
    void Tick(int id) {
        auto* box = Get<QCheckBox>(id);
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }
    std::string Stored(const char* name) {
        char buf[256] = "";
        return ReadRegString(name, buf, sizeof buf) ? buf : "<missing>";
    }
    QWidget* TrayIcon() {
        for (QWidget* w : QApplication::allWidgets())
            if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) return w;
        return nullptr;
    }
    // Opens the tray menu with the right button and picks one of its commands.
    void TrayMenuCommand(int id) {
        QWidget* icon = TrayIcon();
        ASSERT_NE(icon, nullptr);
        QTest::mouseClick(icon, Qt::RightButton);
        QMenu* menu = nullptr;
        ASSERT_TRUE(Until(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->objectName() == "traymenu" && w->isVisible())
                        menu = qobject_cast<QMenu*>(w);
                return menu != nullptr;
            },
            5s));
        Shot("traymenu");
        auto* action = menu->findChild<QAction*>(QString::number(id));
        ASSERT_NE(action, nullptr);
        menu->hide();
        action->trigger();
    }
    std::string TipOnHover() {
        QWidget* icon = TrayIcon();
        if (icon == nullptr) return "<no tray icon>";
        QHelpEvent hover(QEvent::ToolTip, QPoint(4, 4), icon->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(icon, &hover);
        if (!Until([] { return QToolTip::isVisible(); }, 3s)) return "<no tip>";
        return QToolTip::text().toStdString();
    }
    // Runs the program's loop; false when it was still running after `limit`
    // (it is ended then).
    bool LoopEndsWithin(std::chrono::milliseconds limit) {
        bool still_running = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            still_running = true;
            desktop::Application::Quit();
        });
        guard.start(limit);
        EXPECT_EQ(app_->Run(), 0);
        return !still_running;
    }
    int EnabledOfThePair() {
        return Get<QPushButton>(1002)->isEnabled() + Get<QPushButton>(1003)->isEnabled();
    }

    Desk desk_;
    testsupport::Process sim_;
    fs::path old_;
    std::unique_ptr<desktop::Application> app_;
    QWidget* dialog_ = nullptr;
    QWidget* answered_ = nullptr;
    QTimer watcher_;
    std::vector<std::string> boxes_;
};

TEST_F(MainWindowTest, SettingsLoadIntoTheControlsAndEveryChangeIsStoredAtOnce) {
    EXPECT_EQ(dialog_->windowTitle().toStdString(), "Tellbox");
    // First run: the profile's numbers, the default PIN masked, the default flags.
    EXPECT_EQ(Get<QLineEdit>(kIdPhoneDialIn1)->text(), "+4930111");
    EXPECT_EQ(Get<QLineEdit>(kIdPhoneDialIn2)->text(), "+4930222");
    EXPECT_EQ(Get<QLineEdit>(kIdPhoneDialIn3)->text(), "+49170333");
    EXPECT_EQ(Get<QLineEdit>(kIdPhoneMobile)->text(), "+49170333");
    EXPECT_EQ(Get<QLineEdit>(kIdPhoneSkypeIn)->text(), "");
    EXPECT_EQ(Get<QLineEdit>(kIdPin)->text(), g_szDefaultPin);
    EXPECT_EQ(Get<QLineEdit>(kIdPin)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Get<QCheckBox>(kIdSkypeIn)->isChecked());
    EXPECT_TRUE(Get<QCheckBox>(kIdStart)->isChecked());
    EXPECT_FALSE(Get<QCheckBox>(kIdSmsNotify)->isChecked());
    EXPECT_TRUE(Get<QLabel>(1020)->font().bold());
    Shot("loaded");

    Retype(kIdPhoneSkypeIn, "+4930999");
    EXPECT_EQ(Stored("PhoneSkypeIn"), "+4930999");
    EXPECT_EQ(g_szPhoneSkypeIn.Get(), "+4930999");
    Retype(kIdPhoneDialIn2, "bob.smith");
    EXPECT_EQ(Stored("PhoneDialIn2"), "bob.smith");
    EXPECT_EQ(g_szPhoneDialIn2.Get(), "bob.smith");

    // The PIN: cleared, typed one key at a time, and a fifth key refused once.
    Retype(kIdPin, "");
    EXPECT_EQ(Stored("PIN"), "");
    QTest::keyClicks(Get<QLineEdit>(kIdPin), "1357");
    EXPECT_EQ(Stored("PIN"), "1357");
    EXPECT_EQ(g_szPin.Get(), "1357");
    EXPECT_TRUE(boxes_.empty());
    QTest::keyClicks(Get<QLineEdit>(kIdPin), "9");
    EXPECT_EQ(boxes_, std::vector<std::string>{"Tellbox - PIN number|PIN must be 4 digit number"});
    EXPECT_EQ(Get<QLineEdit>(kIdPin)->text(), "1357");
    EXPECT_EQ(Stored("PIN"), "1357");

    Tick(kIdSmsNotify);
    EXPECT_EQ(Stored("SmsNotify"), "1");
    EXPECT_EQ(g_bSmsNotify, 1);
    Tick(kIdSkypeIn);
    EXPECT_EQ(Stored("SkypeIn"), "0");
    EXPECT_EQ(g_bSkypeIn, 0);

    // Start with the session: the autostart entry comes and goes with the box.
    fs::path entry = desk_.dir() / "config" / "autostart" / "Tellbox.desktop";
    Tick(kIdStart);
    EXPECT_EQ(Stored("Start"), "0");
    EXPECT_FALSE(fs::exists(entry));
    Tick(kIdStart);
    EXPECT_EQ(Stored("Start"), "1");
    EXPECT_NE(ReadFile(entry).find("\" --minimized\n"), std::string::npos) << ReadFile(entry);

    // Test SMS: the client sends it to the mobile number, and says so in a box.
    QTest::mouseClick(Get<QPushButton>(kIdTestSms), Qt::LeftButton);
    EXPECT_TRUE(Until(
        [&] {
            return ReadFile(desk_.dir() / "sms.txt").find("SMS test from Tellbox") !=
                   std::string::npos;
        },
        30s));
    ASSERT_TRUE(Until([&] { return boxes_.size() == 2; }, 10s));
    EXPECT_EQ(boxes_[1].rfind("Tellbox - Test SMS|A test SMS message", 0), 0u) << boxes_[1];

    // A value stored by another tellbox (--set) shows in the window too.
    auto set = testsupport::RunProgram({TELLBOX_BIN, "--set", "PhoneDialIn3=carl"},
                                       {.env = desk_.env()}, 30s);
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_TRUE(Until([&] { return Get<QLineEdit>(kIdPhoneDialIn3)->text() == "carl"; }, 5s));
    EXPECT_EQ(g_szPhoneDialIn3.Get(), "carl");

    // The voice list: filled by the speech thread; a choice goes to the speech thread.
    auto* voices = Get<QComboBox>(kIdVoiceList);
    ASSERT_GT(voices->count(), 1);
    EXPECT_EQ(voices->currentIndex(), static_cast<int>(g_nTtsVoice.load()));
    QTest::keyClick(voices, Qt::Key_Down);
    EXPECT_EQ(static_cast<int>(g_nTtsVoice.load()), voices->currentIndex());
    EXPECT_NE(voices->currentIndex(), 0);
}

TEST_F(MainWindowTest, TrayMenuSwitchesAnsweringAndTheTipSaysSo) {
    EXPECT_EQ(EnabledOfThePair(), 1);
    EXPECT_FALSE(Get<QPushButton>(1002)->isEnabled());
    EXPECT_EQ(TipOnHover(), "Tellbox(anna)\nEnabled");
    Shot("tip");

    TrayMenuCommand(0x8004);  // Change Status > Disable
    EXPECT_EQ(g_bAnswerCalls, 0);
    EXPECT_EQ(EnabledOfThePair(), 1);
    EXPECT_TRUE(Get<QPushButton>(1002)->isEnabled());
    EXPECT_EQ(TipOnHover(), "Tellbox(anna)\nDisabled");

    TrayMenuCommand(0x8003);  // Change Status > Enable
    EXPECT_EQ(g_bAnswerCalls, 1);
    EXPECT_EQ(EnabledOfThePair(), 1);
    EXPECT_TRUE(Get<QPushButton>(1003)->isEnabled());
    EXPECT_EQ(TipOnHover(), "Tellbox(anna)\nEnabled");

    // The notification area keeps 63 bytes of a tip: a long name is cut, whole characters only.
    const std::string user = g_szUserHandle.Get();
    g_szUserHandle.Set(std::string(70, 'x'));
    std::string tip = TipOnHover();
    EXPECT_EQ(tip, "Tellbox(" + std::string(55, 'x')) << tip;
    g_szUserHandle.Set(user);

    // The buttons themselves do the same.
    QTest::mouseClick(Get<QPushButton>(1003), Qt::LeftButton);
    EXPECT_EQ(g_bAnswerCalls, 0);
    EXPECT_EQ(EnabledOfThePair(), 1);
    QTest::mouseClick(Get<QPushButton>(1002), Qt::LeftButton);
    EXPECT_EQ(g_bAnswerCalls, 1);
    EXPECT_EQ(EnabledOfThePair(), 1);

    // "Quit" ends the program, the window hidden or not.
    QTest::mouseClick(Get<QPushButton>(1014), Qt::LeftButton);
    TrayMenuCommand(0x8006);
    EXPECT_TRUE(LoopEndsWithin(20s));
    EXPECT_EQ(CloseMainWindow(), 0);
    EXPECT_TRUE(EngineThreadDone());
}

TEST_F(MainWindowTest, CloseHidesToTheTrayHelpAboutAndEscapeQuits) {
    // The title bar's close only hides; the engine goes on.
    dialog_->close();
    EXPECT_FALSE(dialog_->isVisible());
    ASSERT_NE(TrayIcon(), nullptr);
    EXPECT_TRUE(TrayIcon()->isVisible());
    EXPECT_FALSE(EngineThreadDone());
    Shot("hidden");
    // A left click on the icon brings it back half a second later.
    QTest::mouseClick(TrayIcon(), Qt::LeftButton);
    EXPECT_TRUE(Until([&] { return dialog_->isVisible(); }, 3s));

    // "Close" hides too; "Open Tellbox" from the tray shows it.
    QTest::mouseClick(Get<QPushButton>(1014), Qt::LeftButton);
    EXPECT_FALSE(dialog_->isVisible());
    TrayMenuCommand(0x8005);
    EXPECT_TRUE(Until([&] { return dialog_->isVisible(); }, 3s));

    // Minimising keeps the tray icon.
    dialog_->showMinimized();
    EXPECT_TRUE(Until([&] { return dialog_->isMinimized(); }, 3s));
    EXPECT_TRUE(TrayIcon()->isVisible());
    dialog_->showNormal();

    // Help hands the manual to the desktop's default handler.
    QTest::mouseClick(Get<QPushButton>(1009), Qt::LeftButton);
    EXPECT_TRUE(Until(
        [&] {
            return ReadFile(desk_.dir() / "opened.txt").find("Tellbox_User_Manual.chm") !=
                   std::string::npos;
        },
        10s));

    // The window menu's about box.
    auto* about = dialog_->findChild<QAction*>("16");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "&About Tellbox...");
    about->trigger();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "About Tellbox|Tellbox Version 1.0.1");

    // Escape ends the program's loop as Quit does.
    QTimer::singleShot(0, dialog_, [this] { QTest::keyClick(dialog_, Qt::Key_Escape); });
    EXPECT_EQ(app_->Run(), 0);
    EXPECT_EQ(CloseMainWindow(), 0);
    EXPECT_TRUE(EngineThreadDone());
}

TEST_F(MainWindowTest, EnterClicksTheFocusedButtonAndElsewhereQuits) {
    // On the push button that has the focus Enter is a click, and the window stays.
    auto* help = Get<QPushButton>(1009);
    help->setFocus();
    QTest::keyClick(help, Qt::Key_Return);
    EXPECT_TRUE(Until(
        [&] {
            return ReadFile(desk_.dir() / "opened.txt").find("Tellbox_User_Manual.chm") !=
                   std::string::npos;
        },
        10s));
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_FALSE(EngineThreadDone());
    // In an edit it is the dialog's OK, which ends the program's loop as Quit does.
    QTimer::singleShot(0, dialog_, [this] {
        auto* edit = Get<QLineEdit>(kIdPhoneDialIn1);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Return);
    });
    EXPECT_TRUE(LoopEndsWithin(20s));
    EXPECT_EQ(CloseMainWindow(), 0);
    EXPECT_TRUE(EngineThreadDone());
}

// A client older than 2.5 cannot send SMS: the start-up says so over the
// window and the SMS controls are switched off.
class OldClientTest : public MainWindowTest {
  protected:
    std::string Scenario() const override { return "old_client.scn"; }
};

TEST_F(OldClientTest, SmsControlsAreOffWithABoxOverTheWindow) {
    ASSERT_TRUE(Until([&] { return !boxes_.empty(); }, 10s));
    EXPECT_EQ(
        boxes_[0],
        "Tellbox - SMS Notification|Skype 2.5 is required to enable Tellbox SMS notification.");
    EXPECT_EQ(g_bSmsNotify, 0);
    EXPECT_FALSE(Get<QCheckBox>(kIdSmsNotify)->isChecked());
    for (int id : {kIdSmsNotify, kIdPhoneMobile, kIdTestSms})
        EXPECT_FALSE(dialog_->findChild<QWidget*>(QString::number(id))->isEnabled()) << id;
    // The other settings are there as usual.
    EXPECT_EQ(Get<QLineEdit>(kIdPhoneDialIn1)->text(), "+4930111");
}

}  // namespace
