// The Qt message box against the zul_win32_msgbox flags: which buttons, which default,
// which icon, and which answer each button gives. Offscreen: no display needed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zul/desktop.h"
#include "zulqt/message_box.h"

namespace {

class QtMessageBox : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "message_box_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    static void TearDownTestSuite() { app_.reset(); }

    // Shows the box; `act` runs on it once it is up, and must close it.
    static unsigned Show(unsigned flags, const std::function<void(QMessageBox*)>& act,
                         const QString& caption = "Caption") {
        QTimer::singleShot(0, [act] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    act(box);
                    return;
                }
            ADD_FAILURE() << "no message box shown";
            QApplication::exit(1);
        });
        return zulqt::ShowMessageBox(nullptr, "Text", caption, flags);
    }
    static std::unique_ptr<QApplication> app_;
};
std::unique_ptr<QApplication> QtMessageBox::app_;

TEST_F(QtMessageBox, EveryButtonAnswersItsOwnIdAndTheFlagsPickTheDefault) {
    const struct {
        unsigned buttons;
        std::vector<QMessageBox::StandardButton> shown;
        std::vector<unsigned> answers;
    } sets[] = {
        {ZUL_MB_OK, {QMessageBox::Ok}, {ZUL_IDOK}},
        {ZUL_MB_OKCANCEL, {QMessageBox::Ok, QMessageBox::Cancel}, {ZUL_IDOK, ZUL_IDCANCEL}},
        {ZUL_MB_YESNO, {QMessageBox::Yes, QMessageBox::No}, {ZUL_IDYES, ZUL_IDNO}},
        {ZUL_MB_YESNOCANCEL,
         {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel},
         {ZUL_IDYES, ZUL_IDNO, ZUL_IDCANCEL}},
        {ZUL_MB_RETRYCANCEL,
         {QMessageBox::Retry, QMessageBox::Cancel},
         {ZUL_IDRETRY, ZUL_IDCANCEL}},
        {ZUL_MB_ABORTRETRYIGNORE,
         {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore},
         {ZUL_IDABORT, ZUL_IDRETRY, ZUL_IDIGNORE}},
    };
    for (const auto& set : sets) {
        for (size_t pressed = 0; pressed < set.shown.size(); ++pressed) {
            for (unsigned def = 1; def <= 4; ++def) {
                SCOPED_TRACE("buttons " + std::to_string(set.buttons) + ", pressing " +
                             std::to_string(pressed) + ", default " + std::to_string(def));
                unsigned got = Show(set.buttons | (def << 16), [&](QMessageBox* box) {
                    for (auto b : set.shown) EXPECT_NE(box->button(b), nullptr);
                    EXPECT_EQ(box->buttons().size(), static_cast<qsizetype>(set.shown.size()));
                    // A default beyond the buttons is the first.
                    size_t want = def <= set.shown.size() ? def - 1 : 0;
                    EXPECT_EQ(box->defaultButton(), box->button(set.shown[want]));
                    box->button(set.shown[pressed])->click();
                });
                EXPECT_EQ(got, set.answers[pressed]);
            }
        }
    }
}

TEST_F(QtMessageBox, IconsCaptionAndClosingWithoutAButton) {
    const std::pair<unsigned, QMessageBox::Icon> icons[] = {
        {0, QMessageBox::NoIcon},
        {ZUL_MB_ICONWARNING, QMessageBox::Warning},
        {ZUL_MB_ICONINFORMATION, QMessageBox::Information},
        {ZUL_MB_ICONQUESTION, QMessageBox::Question},
        {ZUL_MB_ICONERROR, QMessageBox::Critical},
        {0x800 | ZUL_MB_ICONQUESTION, QMessageBox::Question},  // 0x800 is outside the field
    };
    for (auto [flag, icon] : icons)
        EXPECT_EQ(Show(ZUL_MB_OK | ZUL_MB_DEFBUTTON1 | flag,
                       [icon = icon](QMessageBox* box) {
                           EXPECT_EQ(box->icon(), icon);
                           box->button(QMessageBox::Ok)->click();
                       }),
                  unsigned{ZUL_IDOK});
    Show(
        ZUL_MB_OK | ZUL_MB_DEFBUTTON1,
        [](QMessageBox* box) {
            EXPECT_EQ(box->windowTitle().toStdString(), "留言 – Anna");
            EXPECT_EQ(box->text().toStdString(), "Text");
            box->button(QMessageBox::Ok)->click();
        },
        QString::fromUtf8("留言 – Anna"));
    // Closed by the window manager: Cancel where there is one; nothing for Yes/No.
    EXPECT_EQ(Show(ZUL_MB_OKCANCEL | ZUL_MB_DEFBUTTON1, [](QMessageBox* box) { box->reject(); }),
              unsigned{ZUL_IDCANCEL});
    EXPECT_EQ(Show(ZUL_MB_YESNO | ZUL_MB_DEFBUTTON1, [](QMessageBox* box) { box->done(-1); }), 0u);
}

}  // namespace
