// The control panel's main dialog against a real private lwcabled under Xvfb, driven through
// QTest as a person would: typing into the edits, pressing the buttons, answering the boxes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <deque>
#include <functional>
#include <thread>

#include "desktop/toolkit_leaks.h"
#include "driver_link.h"
#include "lwcabled_fixture.h"
#include "panel_dialog.h"
#include "panel_fixture.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "win32_error.h"

// Drives the real panel dialog through its widgets and compares what it shows with what the host
// holds. Each PanelTest first calls Start, which launches a private host, opens link_ to it and
// shows dialog_; the checks on the host use separate connections, so they don't depend on the
// panel's view. BoxWatcher polls from a timer that keeps firing inside the event loop of a modal
// box, so a button press returns only after its boxes were answered. Answers other than OK must
// therefore be queued before the press. The PanelRules tests at the end need neither host nor
// dialog.
TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS

namespace {

using lwpanel_test::Shot;
using namespace std::chrono_literals;

// Answers the modal boxes the dialog opens, in order, and remembers what they said.
class BoxWatcher : public QObject {
  public:
    // Holds copies, because the box itself may be gone by the time a test looks at it.
    struct Seen {
        std::string title, text;
        QMessageBox::Icon icon;
    };
    // A default Answer presses OK and runs nothing first.
    struct Answer {
        QMessageBox::StandardButton button = QMessageBox::Ok;
        std::function<void()> before;  // run while the box is open, before answering
    };
    // Any other modal dialog (the about box) goes to this.
    std::function<void(QWidget*)> on_dialog;

    BoxWatcher() {
        connect(&timer_, &QTimer::timeout, this, &BoxWatcher::Poll);
        timer_.start(20);
    }
    // Answers are used first in, first out, one for each message box; once the queue is empty,
    // further boxes get OK.
    void Queue(Answer a) { answers_.push_back(std::move(a)); }
    const std::vector<Seen>& seen() const { return seen_; }
    // Comparing this whole list checks the number, the order and the wording of the boxes at once.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& s : seen_) out.push_back(s.text);
        return out;
    }
    // Forgets only what was seen: queued answers stay, and shots_ goes on counting so that later
    // screenshots of the same test get new names.
    void Clear() { seen_.clear(); }

  private:
    // Handles at most one modal widget per tick: a message box is recorded, photographed and
    // answered, in that order, and other dialogs are passed on.
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->property("watched").toBool()) return;
        // The mark stays on the widget, so a box still visible at a later tick is not recorded or
        // answered a second time.
        w->setProperty("watched", true);
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            // Such a dialog is not added to seen_, and closing it is up to the handler; until it
            // closes, the press that opened it does not return.
            if (on_dialog) on_dialog(w);
            return;
        }
        seen_.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon()});
        Shot("box" + std::to_string(++shots_));
        Answer a;
        if (!answers_.empty()) {
            a = std::move(answers_.front());
            answers_.pop_front();
        }
        // The dialog is still waiting for its answer here, so the callback can change the host
        // between the question and the click.
        if (a.before) a.before();
        // button() gives null when the box has no such button; then nothing is clicked and the box
        // stays open.
        if (QAbstractButton* b = box->button(a.button)) b->click();
    }

    QTimer timer_;
    std::deque<Answer> answers_;
    std::vector<Seen> seen_;
    int shots_ = 0;
};

// Records the texts of the restart window each time it appears.
class RestartWindowSpy : public QObject {
  public:
    // A filter on the application sees the events of its widgets, including windows created later,
    // so the spy can be set up before the restart window exists.
    RestartWindowSpy() { qApp->installEventFilter(this); }
    ~RestartWindowSpy() override { qApp->removeEventFilter(this); }
    std::vector<std::string> shown;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && o->objectName() == "103") {
            // The texts of all labels in the window are joined into one entry, so shown has one
            // string per appearance.
            std::string text;
            for (auto* l : o->findChildren<QLabel*>()) text += l->text().toStdString();
            shown.push_back(text);
            Shot("restart-window");
        }
        // False lets the event go on to the window, which would otherwise not be shown normally.
        return false;
    }
};

class PanelTest : public ::testing::Test {
  protected:
    // Before the fixture is made: its watcher's timer needs the application.
    static void SetUpTestSuite() {
        // The result is kept instead of asserted here, so that each test's Start can fail with the
        // reason.
        common::Status gui = lwpanel_test::StartGui();
        gui_ok_ = gui.ok();
        if (!gui) gui_error_ = gui.error().message;
    }
    // The order matters: the host must listen before link_ opens its socket, and the dialog takes
    // a reference to the open link_. Without module_dir the host's own folder serves as the
    // program folder, which leaves Help disabled.
    void Start(uint32_t cables, std::string module_dir = {}) {
        ASSERT_TRUE(gui_ok_) << gui_error_;
        auto h = lwcabled::testing::TestHost::Start({.cables = cables, .extra_args = {}});
        ASSERT_TRUE(h.ok()) << h.error().message;
        host_ = std::move(h.value());
        // The variable is process-wide, so it is set anew for the host of this test.
        setenv("LWCABLE_SOCKET", host_->socket_path().c_str(), 1);
        ASSERT_TRUE(link_.Open(host_->socket_path()).ok());
        dialog_ = std::make_unique<lwpanel::PanelDialog>(
            link_, QString::fromStdString(module_dir.empty() ? host_->dir() : module_dir));
        dialog_->show();
        ASSERT_TRUE(dialog_->Initialise());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }
    // The streams go first, then the dialog with its refresh timer, while link_ and host_ still
    // exist.
    void TearDown() override {
        streams_.clear();
        dialog_.reset();
    }

    template <class W>
    W* Get(const char* id) {
        // Controls carry their numeric id as object name, the same numbers noted beside the fields
        // of PanelDialog.
        W* w = dialog_->findChild<W*>(id);
        EXPECT_NE(w, nullptr) << "no control " << id;
        return w;
    }
    QLineEdit* Edit(const char* id) { return Get<QLineEdit>(id); }
    QTreeWidget* List() { return Get<QTreeWidget>("1000"); }
    std::string Cell(int row, int column) {
        QTreeWidgetItem* item = List()->topLevelItem(row);
        // The placeholder keeps a missing row from passing as an empty cell.
        return item ? item->text(column).toStdString() : "<no row>";
    }
    // Types into an edit as a person would: select everything, then type over it.
    void Type(const char* id, const QString& text) {
        QLineEdit* e = Edit(id);
        e->setFocus();
        e->selectAll();
        // Clearing with a key of its own makes an empty text work too: keyClicks sends nothing for
        // "", and the edit is left empty.
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
    }
    void Press(const char* id) { QTest::mouseClick(Get<QPushButton>(id), Qt::LeftButton); }
    // A control that does not exist counts as disabled.
    bool Enabled(const char* id) {
        QWidget* w = dialog_->findChild<QWidget*>(id);
        return w && w->isEnabled();
    }
    // Asks the host over a fresh connection each time, so the answer does not depend on link_ or
    // on what the dialog last read. A failed request marks the test as failed and gives an empty
    // list.
    std::vector<lwcabled::CableState> HostCables() {
        auto c = host_->Connect();
        EXPECT_TRUE(c.ok());
        if (!c) return {};
        auto list = c->ListCables();
        EXPECT_TRUE(list.ok());
        return list ? list.value() : std::vector<lwcabled::CableState>{};
    }
    lwcable::DriverInfo HostDriver() {
        // A second link, apart from the panel's link_, for the same reason as in HostCables.
        lwpanel::DriverLink l;
        EXPECT_TRUE(l.Open(host_->socket_path()).ok());
        auto i = l.GetDriverInfo();
        EXPECT_TRUE(i.ok());
        return i ? i.value() : lwcable::DriverInfo{};
    }
    // Starts a real player or recorder on a cable and waits until the host counts its stream.
    // `quietly`: the panel gets no events meanwhile, so it has not seen the stream yet (as
    // when an application starts just before the user presses a button).
    void Stream(const char* binary, uint32_t cable, std::vector<std::string> extra, bool quietly) {
        // Success means that the total over all cables has risen. With a player already running,
        // before is 1 and the recorder counts as open once the total reaches 2.
        size_t before = 0;
        for (const auto& c : HostCables()) before += c.capture_streams + c.render_streams;
        std::vector<std::string> argv = {binary, "--cable", std::to_string(cable)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        testsupport::Process child;
        ASSERT_TRUE(child.Start(argv, {.env = host_->Environment()})) << child.error();
        // Kept in streams_ so that the child outlives this call and runs until StopStreams or
        // TearDown clears the list.
        streams_.push_back(std::move(child));
        auto opened = [&] {
            size_t now = 0;
            for (const auto& c : HostCables()) now += c.capture_streams + c.render_streams;
            return now > before;
        };
        bool ok = false;
        if (quietly) {
            // Sleeping does not run Qt's event loop, so the panel's timer cannot fire. 1000 rounds
            // of 10 ms give about the same 10 seconds as the other branch.
            for (int i = 0; i < 1000 && !(ok = opened()); ++i) std::this_thread::sleep_for(10ms);
        } else {
            // qWaitFor processes events, so the panel goes on refreshing and may already show the
            // stream on return.
            ok = QTest::qWaitFor(opened, 10000);
        }
        ASSERT_TRUE(ok) << binary << " did not open its stream";
    }
    void Play(uint32_t cable) {
        Stream(LWCABLE_PLAY_BINARY, cable, {"--tone", "440", "--seconds", "120"}, false);
    }
    void Record(uint32_t cable, bool quietly = false) {
        Stream(LWCABLE_REC_BINARY, cable, {"--seconds", "120", host_->dir() + "/rec.wav"}, quietly);
    }
    // Presses a button at once, without letting a refresh run first.
    void Click(const char* id) { Get<QPushButton>(id)->click(); }
    void StopStreams() {
        streams_.clear();
        // This waits for the host, not for the panel: the dialog can still show the old streams
        // until its next refresh, so tests wait again for its controls.
        ASSERT_TRUE(QTest::qWaitFor([&] { return HostDriver().OpenStreams == 0; }, 10000));
    }
    // Waits for the periodic refresh to show `text` in a cell.
    bool WaitCell(int row, int column, const std::string& text) {
        // Five seconds cover about ten refreshes at two a second.
        return QTest::qWaitFor([&] { return Cell(row, column) == text; }, 5000);
    }

    static inline bool gui_ok_ = false;
    static inline std::string gui_error_;
    // Members are destroyed in reverse order, so link_ must stay declared before dialog_, which
    // refers to it.
    std::unique_ptr<lwcabled::testing::TestHost> host_;
    lwpanel::DriverLink link_;
    std::unique_ptr<lwpanel::PanelDialog> dialog_;
    std::vector<testsupport::Process> streams_;
    BoxWatcher boxes_;
};

TEST_F(PanelTest, ShowsEveryControlAndEveryCable) {
    Start(2);
    const char* edits[] = {"1002", "1009", "1010", "1011", "1012", "1015", "1016", "1008", "1005"};
    for (const char* id : edits) EXPECT_NE(dialog_->findChild<QLineEdit*>(id), nullptr) << id;
    for (const char* id : {"1004", "1007", "10", "9", "2"})
        EXPECT_NE(dialog_->findChild<QPushButton*>(id), nullptr) << id;
    ASSERT_NE(dialog_->findChild<QComboBox*>("1006"), nullptr);
    ASSERT_NE(dialog_->findChild<QCheckBox*>("1017"), nullptr);
    EXPECT_EQ(dialog_->windowTitle(), "LPW Control Panel");

    QComboBox* limiting = Get<QComboBox>("1006");
    ASSERT_EQ(limiting->count(), 3);
    EXPECT_EQ(limiting->itemText(0), "None");
    EXPECT_EQ(limiting->itemText(2), "Cable format");

    QTreeWidget* list = List();
    // The padding spaces are part of the header texts and are compared as well.
    const char* headers[] = {"Cable",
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
    ASSERT_EQ(list->columnCount(), 14);
    for (int c = 0; c < 14; ++c) EXPECT_EQ(list->headerItem()->text(c), headers[c]) << c;

    ASSERT_EQ(list->topLevelItemCount(), 2);
    // A new cable's defaults. Columns 8 to 12, the current format and the stream counts, are blank
    // while nothing is open.
    const std::vector<std::string> row0 = {
        "    1", "20", "10", "8000..48000", "8..16", "1..2", "Cable range", "Disabled", "", "",
        "",      "",   ""};
    for (int c = 0; c < 13; ++c) EXPECT_EQ(Cell(0, c), row0[c]) << "column " << c;
    EXPECT_EQ(Cell(1, 0), "    2");
    EXPECT_TRUE(list->topLevelItem(0)->isSelected());

    // The selected cable's values are in the edits; everything is editable while idle.
    EXPECT_EQ(Edit("1002")->text(), "2");
    EXPECT_EQ(Edit("1009")->text(), "8000");
    EXPECT_EQ(Edit("1010")->text(), "48000");
    EXPECT_EQ(Edit("1008")->text(), "20");
    // Index 1 is the entry between "None" and "Cable format", matching "Cable range" in the row
    // above.
    EXPECT_EQ(limiting->currentIndex(), 1);
    for (const char* id : {"1002", "1004", "1008", "1005", "1009", "1016", "1006", "1017", "1007"})
        EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_FALSE(Enabled("9")) << "Help without lpw.chm next to the program";
    Shot("idle");

    // Selecting the second row shows its cable; the help file enables Help.
    testsupport::TempDir dir("lwpanel-help");
    // The file must be there before Initialise, which looks for it and sets the state of Help.
    dir.Write("lpw.chm", "help");
    lwpanel::PanelDialog second(link_, QString::fromStdString(dir.path().string()));
    ASSERT_TRUE(second.Initialise());
    EXPECT_TRUE(second.findChild<QPushButton*>("9")->isEnabled());
    // done stops the second dialog's timer, so it no longer refreshes over the link_ that it
    // shares with dialog_.
    second.done(1);

    QRect r = list->visualItemRect(list->topLevelItem(1));
    // Item rectangles are in viewport coordinates, so the click goes to the viewport and not to
    // the tree itself. The index is zero-based: 1 is the row labelled cable 2.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    EXPECT_EQ(dialog_->selected_cable(), 1u);
    EXPECT_TRUE(boxes_.seen().empty());
}

TEST_F(PanelTest, UpDownStepsTheEditWithinItsRange) {
    Start(1);
    QLineEdit* ms = Edit("1005");
    ms->setFocus();
    // From the default of 10, fifteen steps would reach 25; the control stops at its upper end,
    // 20.
    for (int i = 0; i < 15; ++i) QTest::keyClick(ms, Qt::Key_Up);
    EXPECT_EQ(ms->text(), "20");
    QTest::keyClick(ms, Qt::Key_Down);
    EXPECT_EQ(ms->text(), "19");
    Type("1009", "199");  // below the range: the arrows start from its low end
    QTest::keyClick(Edit("1009"), Qt::Key_Down);
    EXPECT_EQ(Edit("1009")->text(), "200");
    // One step up from 999999 gives 1000000, the top of the range and long enough for separators
    // to show.
    Type("1009", "999999");
    QTest::keyClick(Edit("1009"), Qt::Key_Up);
    EXPECT_EQ(Edit("1009")->text(), "1000000") << "no thousands separators";
}

TEST_F(PanelTest, CablesChangedElsewhereAreShownAtTheNextRefresh) {
    Start(1);
    auto other = host_->Connect();
    ASSERT_TRUE(other.ok());
    // The request holds the control version followed by the new number of cables.
    uint32_t in[2] = {lwcable::kControlVersion, 3};
    auto set =
        other->DeviceControl(lwcable::LPW_IOCTL_SET_CABLE_COUNT, std::as_bytes(std::span(in)), 0);
    ASSERT_TRUE(set.ok());
    // The new count is only stored until a restart; this rebuilds the cables, so the panel finds
    // three.
    ASSERT_TRUE(other->Restart().ok());
    // The panel's own channel was closed by the restart; it reopens it on the next request.
    EXPECT_TRUE(QTest::qWaitFor([&] { return List()->topLevelItemCount() == 3; }, 5000));
    EXPECT_EQ(Edit("1002")->text(), "3");
    EXPECT_EQ(Cell(2, 0), "    3");
    EXPECT_FALSE(dialog_->ended());
    EXPECT_TRUE(boxes_.seen().empty());
}

TEST_F(PanelTest, NumberOfCablesIsCheckedBeforeItIsSent) {
    Start(2);
    // An empty edit reads as 0, and 0 and 257 lie just outside 1..256. The last entry is cut to 19
    // digits, which still does not fit 32 bits and is refused as unreadable.
    for (const char* entry : {"", "0", "257", "99999999999999999999"}) {
        boxes_.Clear();
        Type("1002", entry);
        Press("1004");
        ASSERT_EQ(boxes_.seen().size(), 1u) << '"' << entry << '"';
        EXPECT_EQ(boxes_.seen()[0].text, "Invalid number of cables.\nMust be in range 1..256");
        EXPECT_EQ(boxes_.seen()[0].title, "Loopwire Control Panel");
        EXPECT_EQ(boxes_.seen()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(Edit("1002")->text(), "2") << "the edit shows the current number again";
    }
    // The same number again changes nothing.
    boxes_.Clear();
    Type("1002", "2");
    Press("1004");
    EXPECT_TRUE(boxes_.seen().empty());
    // The flag stays 0 because an unchanged number is not stored as a pending change, so no
    // restart window or question follows.
    EXPECT_EQ(HostDriver().ControlRestartNeeded, 0);
    EXPECT_EQ(List()->topLevelItemCount(), 2);
}

TEST_F(PanelTest, CableParametersAreCheckedInOrder) {
    Start(1);
    // The first faulty field decides the message. In the first case both 1008 and 1005 are 0 and
    // only the instance limit is reported; in the third, 21 ms is reported before the rate of 1.
    // Pairs such as 48000 and 44100 are each in range but reversed, which is checked after the
    // single values.
    struct Case {
        std::vector<std::pair<const char*, const char*>> edits;
        const char* message;
    } cases[] = {
        {{{"1008", "0"}, {"1005", "0"}}, "Invalid maximum instances. Must be in range 1..100"},
        {{{"1008", "101"}}, "Invalid maximum instances. Must be in range 1..100"},
        {{{"1005", "21"}, {"1009", "1"}}, "Invalid number of ms per int. Must be in range 1..20"},
        {{{"1005", ""}}, "Invalid number of ms per int. Must be in range 1..20"},
        {{{"1009", "199"}}, "Invalid minimum sample rate. Must be in range 200..1000000"},
        {{{"1009", "48k"}}, "Invalid minimum sample rate. Must be in range 200..1000000"},
        {{{"1010", "1000001"}}, "Invalid maximum sample rate. Must be in range 200..1000000"},
        {{{"1009", "48000"}, {"1010", "44100"}},
         "Maximum sample rate must be greater than minimum"},
        {{{"1011", "7"}}, "Invalid minimum bits per sample. Must be in range 8..32"},
        {{{"1012", "33"}}, "Invalid maximum bits per sample. Must be in range 8..32"},
        {{{"1011", "24"}, {"1012", "16"}}, "Maximum bits per sample must be greater than minimum"},
        {{{"1015", "0"}}, "Invalid minimum number of channels. Must be in range 1..8"},
        {{{"1016", "9"}}, "Invalid maximum number of channels. Must be in range 1..8"},
        {{{"1015", "2"}, {"1016", "1"}}, "Maximum number of channels must be greater than minimum"},
    };
    // Taken once before the loop: no case may change the cable, so each one is compared with the
    // same state.
    const auto before = HostCables().at(0);
    for (const Case& c : cases) {
        boxes_.Clear();
        for (auto [id, text] : c.edits) Type(id, text);
        Press("1007");
        // The whole list is compared, so a second box for another faulty field would fail the
        // case.
        ASSERT_EQ(boxes_.texts(), std::vector<std::string>{c.message}) << c.message;
        // The edits show the cable again and nothing reached the host.
        EXPECT_EQ(Edit("1009")->text(), "8000");
        // The reset edits also matter to the next case, which types only its own fields and relies
        // on valid defaults in the others.
        EXPECT_EQ(Edit("1008")->text(), "20");
        EXPECT_EQ(Edit("1005")->text(), "10");
        const auto now = HostCables().at(0);
        EXPECT_EQ(now.min_rate, before.min_rate);
        EXPECT_EQ(now.ms_per_int, before.ms_per_int);
    }
}

TEST_F(PanelTest, CableParametersAreApplied) {
    Start(2);
    QRect r = List()->visualItemRect(List()->topLevelItem(1));
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, r.center());
    ASSERT_EQ(dialog_->selected_cable(), 1u);
    Type("1005", "5");
    Type("1009", "44100");  // equal rates are accepted
    Type("1010", "44100");
    Type("1011", "16");
    Type("1012", "24");
    Type("1015", "2");
    Type("1016", "6");
    // Index 2 is "Cable format", which the host reports as format_limiting 2.
    Get<QComboBox>("1006")->setCurrentIndex(2);
    QTest::mouseClick(Get<QCheckBox>("1017"), Qt::LeftButton);
    Press("1007");
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes_.seen().empty()) << boxes_.texts().front();

    // The press has returned, so the host already holds the new values; only the list has to wait
    // for a refresh below.
    const auto cable = HostCables().at(1);
    EXPECT_EQ(cable.ms_per_int, 5u);
    EXPECT_EQ(cable.min_rate, 44100u);
    EXPECT_EQ(cable.max_rate, 44100u);
    EXPECT_EQ(cable.min_bits, 16u);
    EXPECT_EQ(cable.max_bits, 24u);
    EXPECT_EQ(cable.min_channels, 2u);
    EXPECT_EQ(cable.max_channels, 6u);
    EXPECT_EQ(cable.format_limiting, 2u);
    EXPECT_TRUE(cable.volume_control);
    EXPECT_EQ(HostCables().at(0).ms_per_int, 10u) << "only the selected cable changes";
    EXPECT_EQ(HostDriver().ControlRestartNeeded, 0) << "no restart without a new instance limit";
    // Only this cell is waited for; once it shows the new range, the rest of the row is read
    // directly.
    EXPECT_TRUE(WaitCell(1, 3, "44100..44100"));
    EXPECT_EQ(Cell(1, 2), "5");
    EXPECT_EQ(Cell(1, 4), "16..24");
    EXPECT_EQ(Cell(1, 5), "2..6");
    EXPECT_EQ(Cell(1, 6), "Cable format");
    EXPECT_EQ(Cell(1, 7), "Enabled");
    Shot("applied");
}

TEST_F(PanelTest, TheBoundsOfEachFieldAreAccepted) {
    Start(1);
    // Minimum fields take their lowest value and maximum fields their highest, so each pair stays
    // in order. The instance limit 1008 is left out: changing it calls for a driver restart.
    const std::vector<std::pair<const char*, uint32_t>> bounds = {
        {"1005", 20}, {"1009", 200}, {"1010", 1000000}, {"1011", 8},
        {"1012", 32}, {"1015", 1},   {"1016", 8}};
    for (auto [id, value] : bounds) Type(id, std::to_string(value).c_str());
    Press("1007");
    EXPECT_TRUE(boxes_.seen().empty()) << boxes_.texts().front();
    const auto c = HostCables().at(0);
    // Filled in table order, so the host's values below must be listed in that same order.
    std::vector<uint32_t> wanted;
    for (auto [id, value] : bounds) wanted.push_back(value);
    EXPECT_EQ((std::vector<uint32_t>{c.ms_per_int, c.min_rate, c.max_rate, c.min_bits, c.max_bits,
                                     c.min_channels, c.max_channels}),
              wanted);
}

TEST_F(PanelTest, BusyCablesLockTheirControlsAndShowTheirStreams) {
    Start(2);
    Play(1);
    Record(1);
    // Play and Record return only after the host has counted their streams, so the cable's format
    // is already settled here.
    const auto cable = HostCables().at(0);
    ASSERT_TRUE(cable.cable_format.has_value());
    // Column 12 counts the player and column 11 the recorder; once the refresh has brought the
    // player's count, the format columns can be compared with the host's.
    ASSERT_TRUE(WaitCell(0, 12, "1"));
    EXPECT_EQ(Cell(0, 8), std::to_string(cable.cable_format->rate));
    EXPECT_EQ(Cell(0, 9), std::to_string(cable.cable_format->bits));
    EXPECT_EQ(Cell(0, 10), std::to_string(cable.cable_format->channels));
    EXPECT_EQ(Cell(0, 11), "1") << "In strms: the recorder";
    EXPECT_EQ(Cell(0, 12), "1") << "Out strms: the player";
    for (int c = 8; c < 13; ++c) EXPECT_EQ(Cell(1, c), "") << "idle cable, column " << c;
    Shot("busy");
    // The dialog alone, as docs/images/lwpanel.png shows it.
    dialog_->grab().save(QString::fromStdString(lwpanel_test::ShotPath("dialog").string()));

    // Cable 1 selected and busy: nothing of it nor of the driver can change.
    for (const char* id : {"1002", "1004", "1008", "1005", "1009", "1010", "1011", "1012", "1015",
                           "1016", "1006", "1017", "1007"})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(Enabled("10"));
    EXPECT_TRUE(Enabled("2"));

    // The idle cable 2: its format controls and its Set, but no driver-wide settings.
    QRect r = List()->visualItemRect(List()->topLevelItem(1));
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, r.center());
    for (const char* id : {"1005", "1009", "1016", "1006", "1017", "1007"})
        EXPECT_TRUE(Enabled(id)) << id;
    // These stay locked although cable 2 is idle, because changing them needs a restart and that
    // would hit the stream on cable 1.
    for (const char* id : {"1002", "1004", "1008"}) EXPECT_FALSE(Enabled(id)) << id;

    StopStreams();
    // StopStreams has waited for the host only; the controls unlock at the panel's next refresh.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Enabled("1002") && Enabled("1008"); }, 5000));
    // A count of zero is shown as an empty cell, not as "0".
    EXPECT_EQ(Cell(0, 11), "");
    EXPECT_TRUE(boxes_.seen().empty());
}

TEST_F(PanelTest, MoreCablesRestartTheDriverWithoutAskingWhenIdle) {
    Start(1);
    // Created before the press, since the restart window comes and goes while Press is still
    // running.
    RestartWindowSpy spy;
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    Type("1002", "2");
    Press("1004");
    EXPECT_TRUE(boxes_.seen().empty());
    // One entry means that the window appeared exactly once.
    EXPECT_EQ(spy.shown, std::vector<std::string>{"Restarting driver, please wait..."});
    EXPECT_FALSE(dialog_->ended());
    // No wait is needed: the restart and the refilling of the list are finished when Press
    // returns.
    EXPECT_EQ(List()->topLevelItemCount(), 2);
    EXPECT_EQ(HostDriver().NumberOfCables, 2u);
    EXPECT_EQ(HostDriver().ControlRestartNeeded, 0);
    EXPECT_EQ(Edit("1002")->text(), "2");
    Shot("two-cables");
}

TEST_F(PanelTest, RestartAsksWhileAStreamIsOpen) {
    Start(1);
    RestartWindowSpy spy;
    Type("1002", "2");
    // Queued ahead because Click does not return until the box is answered; without it the watcher
    // would press OK and the restart would be attempted.
    boxes_.Queue({QMessageBox::Cancel, {}});
    // A recorder starts just before Set is pressed, so the panel has to ask.
    Record(1, true);
    // The button is still enabled although the host has a stream, which proves that the panel has
    // not refreshed since the recorder started.
    ASSERT_TRUE(Enabled("1004"));
    Click("1004");
    ASSERT_EQ(boxes_.seen().size(), 1u);
    EXPECT_EQ(boxes_.seen()[0].title, "The driver is in use");
    EXPECT_EQ(boxes_.seen()[0].icon, QMessageBox::Warning);
    EXPECT_NE(boxes_.seen()[0].text.find("Restart the driver now?"), std::string::npos);
    EXPECT_TRUE(spy.shown.empty());
    EXPECT_FALSE(dialog_->ended());
    EXPECT_EQ(List()->topLevelItemCount(), 1) << "Cancel keeps the driver as it was";
    EXPECT_EQ(HostDriver().NumberOfCables, 1u);
    // The count of 2 was stored before the question, so Cancel leaves NumberOfCables at 1 with
    // this flag set.
    EXPECT_EQ(HostDriver().ControlRestartNeeded, 1) << "the change waits for a restart";
    EXPECT_EQ(HostDriver().OpenStreams, 1u);
    // While the stream runs, the number of cables cannot be changed at all.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Enabled("1002") && !Enabled("1004"); }, 5000));
}

TEST_F(PanelTest, RestartGoesAheadOnceTheUserStoppedTheAudio) {
    Start(1);
    RestartWindowSpy spy;
    Type("1008", "4");
    // The user stops the recorder before answering OK.
    boxes_.Queue({QMessageBox::Ok, [&] { StopStreams(); }});
    // Recorded quietly, so the panel's button is still enabled and the stream is met only when the
    // restart is due.
    Record(1, true);
    Click("1007");
    ASSERT_EQ(boxes_.seen().size(), 1u);
    EXPECT_EQ(boxes_.seen()[0].title, "The driver is in use");
    // StopStreams returns inside the callback once the host counts no streams, so the OK that
    // follows finds the driver idle and the restart goes through.
    EXPECT_EQ(spy.shown.size(), 1u);
    EXPECT_FALSE(dialog_->ended());
    // The limit was 20; the new value appears in the host's cable only after the restart.
    EXPECT_EQ(HostCables().at(0).max_instances, 4u) << "rebuilt with the new limit";
    EXPECT_EQ(Cell(0, 1), "4");
    EXPECT_EQ(HostDriver().ControlRestartNeeded, 0);
}

TEST_F(PanelTest, RestartRefusedByTheHostEndsTheProgram) {
    Start(1);
    Type("1008", "4");
    boxes_.Queue({QMessageBox::Ok, {}});  // restart now, with the stream still open
    Record(1, true);
    Click("1007");
    const auto texts = boxes_.texts();
    // The question, the host's refusal and the final notice. Only the first answer is queued; the
    // other two boxes get the default OK.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Cannot change device property (0/170 - The device is in use.)");
    EXPECT_EQ(boxes_.seen()[2].title, "Cannot restart the driver");
    EXPECT_EQ(texts[2],
              "Unable to restart driver automatically. Changes will be\n"
              "in effect after Windows restart.");
    EXPECT_TRUE(dialog_->ended());
    // The dialog ends with 1 here.
    EXPECT_EQ(dialog_->result(), 1);
    // Nothing half-done: the driver still runs with its stream and the change stored.
    EXPECT_EQ(HostDriver().OpenStreams, 1u);
    EXPECT_EQ(HostDriver().ControlRestartNeeded, 1);
}

TEST_F(PanelTest, LostHostEndsTheProgramWithItsMessage) {
    Start(1);
    // No button is pressed: the next periodic refresh finds the connection gone, reports it and
    // ends the dialog.
    host_->Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_->ended(); }, 5000));
    EXPECT_EQ(dialog_->result(), 1);
    // Exactly one box: the timer stops with the dialog, so the message does not repeat at each
    // refresh.
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{
                                  "Cannot get driver info (0/109 - The connection to the device "
                                  "was closed.)"});
}

TEST_F(PanelTest, AboutBoxShowsTheDriverVersion) {
    Start(1);
    // These stay empty or false if the handler never runs, so the checks after Press would then
    // fail.
    std::string version, mail, home;
    bool underlined = false, hand = false;
    // Runs from the watcher while Press is still inside the about box; the locals captured by
    // reference are alive because Press has not returned.
    boxes_.on_dialog = [&](QWidget* w) {
        EXPECT_EQ(w->objectName(), "102");
        EXPECT_EQ(w->windowTitle(), "About");
        // The search starts at the about box, whose 1009 is a label and not the rate edit with the
        // same id in the main dialog.
        if (auto* l = w->findChild<QLabel*>("1009")) version = l->text().toStdString();
        if (auto* l = w->findChild<lwpanel::LinkLabel*>("1011")) {
            mail = l->Url().toStdString();
            underlined = l->font().underline();
            hand = l->cursor().shape() == Qt::PointingHandCursor;
        }
        if (auto* l = w->findChild<lwpanel::LinkLabel*>("1012")) home = l->Url().toStdString();
        Shot("about");
        // Escape closes the box; without it Press would not return.
        QTest::keyClick(w, Qt::Key_Escape);
    };
    Press("10");
    EXPECT_EQ(version, "Loopwire 4.04 beta 3");
    // rfind with position 0 tests only the start of the text. The prefix comes from Url, which
    // picks mail or web by the at sign.
    EXPECT_EQ(mail.rfind("mailto:", 0), 0u) << mail;
    EXPECT_EQ(home.rfind("http://", 0), 0u) << home;
    EXPECT_TRUE(underlined);
    EXPECT_TRUE(hand);
    EXPECT_FALSE(dialog_->ended());
}

TEST_F(PanelTest, DriverRefusalsCarryTheirWindowsCodes) {
    Start(2);
    // Calls the link directly, past the dialog's own checks, so the value of 21, one above the
    // range, is refused by the host.
    lwpanel::Status st = link_.SetMsPerInt(0, 21);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(lwpanel::ErrorText(lwpanel::Win32FromError(st.error())),
              "0/87 - A parameter is not valid.");
    // Cables are counted from 0, so two cables have the indexes 0 and 1 and 5 does not exist.
    auto info = link_.GetCableInfo(5);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(lwpanel::ErrorText(lwpanel::Win32FromError(info.error())),
              "0/2 - The file or object was not found.");
    // The text shows facility and code: 0x80070005 splits into facility 7 and code 5, and without
    // a table entry no wording follows.
    EXPECT_EQ(lwpanel::ErrorText(0x80070005), "7/5");  // a code the table does not hold
    EXPECT_EQ(HostCables().at(0).ms_per_int, 10u);
}

TEST(PanelRules, EditsAreReadAsUnsignedNumbers) {
    // An empty text reads as 0, which the dialog's range checks then reject. 4294967295 is the
    // largest 32-bit value, and one more is refused instead of wrapping to 0. In the last case 18
    // zeros and the digit 1 fill the 19 characters that are read, so the result is 1.
    struct {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {{"48000", 48000u},
                 {"", 0u},
                 {"  7\t ", 7u},
                 {"12a", std::nullopt},
                 {"-1", std::nullopt},
                 {"4294967295", 4294967295u},
                 {"4294967296", std::nullopt},
                 {"0000000000000000001234", 1u}};  // only the first 19 characters are read
    for (const auto& c : cases) EXPECT_EQ(lwpanel::ParseEditNumber(c.text), c.value) << c.text;
}

// The arguments are the socket's owner, group and mode, then the user's id and groups.
TEST(PanelRules, DriverSettingsBelongToTheHostsOwnerOrItsGroup) {
    // User-mode socket 0600 of uid 1000; system-mode socket 0660 root:audio (29).
    EXPECT_TRUE(lwpanel::MayChangeDriver(1000, 1000, 0140600, 1000, {1000}));
    // User 1001 is in the socket's group, but mode 0600 gives the group no access, so membership
    // does not help.
    EXPECT_FALSE(lwpanel::MayChangeDriver(1000, 1000, 0140600, 1001, {1000}));
    // Mode 0660 lets the group in, and 29 is among this user's groups; the next case differs only
    // in lacking it.
    EXPECT_TRUE(lwpanel::MayChangeDriver(0, 29, 0140660, 1001, {1001, 29}));
    EXPECT_FALSE(lwpanel::MayChangeDriver(0, 29, 0140660, 1001, {1001}));
    EXPECT_TRUE(lwpanel::MayChangeDriver(0, 29, 0140660, 0, {0}));
}

}  // namespace
