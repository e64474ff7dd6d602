// Settings: first-run defaults, stored values, the PIN's protection and the
// PIN rule, handlers and the start-up entry, on a real store in a temp folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "diaglog/diaglog.h"
#include "protect.h"
#include "registry.h"
#include "shell/message_box.h"
#include "shell/settings.h"
#include "testsupport/temp_dir.h"

namespace {

// Exercises the settings functions inside the test process, against a real store in a temp folder.
// The fixture resets the shared copies and the log, then installs a recording presenter and a
// recording view, so that a test can compare four things: the copies, the stored values, the view
// and the message boxes. Tests usually call LoadSettings first, since the edit handlers are inert
// until then. Those about stored values write to the store before loading, and the reload test
// writes to it afterwards, as another process would.
std::vector<std::string> g_boxes;
// Returns 1, as ShowMessageBox does when no presenter is set.
int RecordBox(const char* text, const char* caption) {
    g_boxes.push_back(std::string(caption) + "|" + text);
    return 1;
}

// Keeps the last value for each id. An id that is absent from checks never had SetCheck called,
// which is how the first-run test sees that boxes which are off are not touched.
struct RecordingView : SettingsView {
    std::map<int, int> checks;
    std::map<int, std::string> texts;
    void SetCheck(int id, int on) override { checks[id] = on; }
    void SetText(int id, const char* text) override { texts[id] = text; }
};

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // The reset comes before the phone numbers are set below, so that each test starts from
        // the same copies whatever ran earlier in the process.
        ResetSharedState();
        ResetDiagLog();
        g_boxes.clear();
        SetMessageBoxPresenter(RecordBox);
        SetSettingsView(&view_);
        // These three numbers are the fallbacks for the dial-in values: home for the first, office
        // for the second and mobile for the third.
        g_szPhoneHome.Set("+4930111");
        g_szPhoneOffice.Set("+4930222");
        g_szPhoneMobile.Set("+49170333");
    }
    // view_ dies with the fixture, so the global pointer to it has to be cleared here.
    void TearDown() override {
        SetSettingsView(nullptr);
        SetMessageBoxPresenter(nullptr);
    }
    registry::Store Store() { return registry::Store(registry::DefaultRoot()); }
    // A read error fails the test through EXPECT_TRUE and then looks like a missing value, so the
    // caller can go on without using a bad result.
    std::optional<registry::Value> Stored(const char* name) {
        auto v = Store().Get("Software\\Tellbox", name);
        EXPECT_TRUE(v) << v.error().message;
        return v ? *v : std::nullopt;
    }
    std::string StoredText(const char* name) {
        auto v = Stored(name);
        return v ? v->AsString() : "<missing>";
    }
    // The "plain:" prefix makes an unsealed PIN differ from a sealed one with the same digits, so
    // comparing with "4926" checks the protection too.
    std::string StoredPin() {
        auto v = Stored("PIN");
        if (!v) return "<missing>";
        if (v->type == registry::ValueType::kString) return "plain:" + v->AsString();
        auto plain = registry::Unprotect(v->data);
        return plain ? std::string(plain->begin(), plain->end()) : "<unreadable>";
    }
    // dir_ below is initialised from this member, so the order of the two matters.
    testsupport::TempDir tmp_{"settings"};
    std::filesystem::path dir_ = tmp_.path();
    RecordingView view_;
};

TEST_F(Settings, FirstRunWritesEveryDefault) {
    LoadSettings();
    EXPECT_TRUE(g_bSettingsLoaded);
    EXPECT_EQ(StoredText("SmsNotify"), "0");
    EXPECT_EQ(StoredText("SkypeIn"), "1");
    EXPECT_EQ(StoredText("Start"), "1");
    EXPECT_EQ(StoredText("PhoneMobile"), "+49170333");
    EXPECT_EQ(StoredText("PhoneSkypeIn"), "");
    EXPECT_EQ(StoredText("PhoneDialIn1"), "+4930111");
    EXPECT_EQ(StoredText("PhoneDialIn2"), "+4930222");
    EXPECT_EQ(StoredText("PhoneDialIn3"), "+49170333");
    EXPECT_EQ(Stored("PIN")->type, registry::ValueType::kBinary);
    EXPECT_EQ(StoredPin(), "4926");
    EXPECT_EQ(StoredPinState(), PinState::kProtected);
    EXPECT_EQ(g_szPin.Get(), "4926");
    EXPECT_EQ(g_bSmsNotify, 0);
    EXPECT_EQ(g_bSkypeIn, 1);
    EXPECT_EQ(g_bStartWithWindows, 1);
    EXPECT_EQ(g_szPhoneDialIn1.Get(), "+4930111");
    // The boxes that are on are ticked; the default makes no start-up entry.
    EXPECT_EQ(view_.checks, (std::map<int, int>{{kIdSkypeIn, 1}, {kIdStart, 1}}));
    EXPECT_EQ(view_.texts[kIdPin], "4926");
    EXPECT_EQ(view_.texts[kIdPhoneDialIn2], "+4930222");
    EXPECT_FALSE(std::filesystem::exists(StartupFolder() + "/Tellbox.desktop"));
    // The PIN never reaches the log, nor when it is read back.
    char pin[8];
    EXPECT_EQ(ReadRegString("PIN", pin, sizeof pin), 1);
    EXPECT_STREQ(pin, "4926");
    EXPECT_NE(std::string(g_szPendingLog).find("Query registry successful:.\n"), std::string::npos);
    EXPECT_EQ(std::string(g_szPendingLog).find("4926"), std::string::npos);
}

TEST_F(Settings, StoredValuesWinAndOversizedOnesCountAsMissing) {
    auto store = Store();
    EXPECT_TRUE(store.Set("Software\\Tellbox", "SmsNotify", registry::Value::String("12abc")));
    EXPECT_TRUE(store.Set("Software\\Tellbox", "SkypeIn", registry::Value::String("0")));
    EXPECT_TRUE(store.Set("Software\\Tellbox", "PhoneSkypeIn",
                          registry::Value::String(std::string(40, '7'))));
    EXPECT_TRUE(store.Set("Software\\Tellbox", "PhoneMobile", registry::Value::String("+44700")));
    EXPECT_TRUE(store.Set("Software\\Tellbox", "PIN", registry::Value::String("1234")));
    LoadSettings();
    EXPECT_EQ(g_bSmsNotify, 1);
    EXPECT_EQ(g_bSkypeIn, 0);
    EXPECT_EQ(StoredText("PhoneSkypeIn"), "");
    EXPECT_EQ(g_szPhoneMobile.Get(), "+44700");
    // The third caller id defaults to the mobile number now in force.
    EXPECT_EQ(StoredText("PhoneDialIn3"), "+44700");
    // A plain stored PIN is accepted and kept until the PIN is next saved.
    EXPECT_EQ(g_szPin.Get(), "1234");
    EXPECT_EQ(StoredPin(), "plain:1234");
    EXPECT_EQ(StoredPinState(), PinState::kPlain);
    EXPECT_EQ(OnPinEditChanged("5678"), 1);
    EXPECT_EQ(StoredPin(), "5678");
    EXPECT_EQ(g_szPin.Get(), "5678");

    char small[6];  // the six characters, but no room for the terminator
    EXPECT_EQ(ReadRegString("PhoneMobile", small, sizeof small), 0);
    char fits[7];
    EXPECT_EQ(ReadRegString("PhoneMobile", fits, sizeof fits), 1);
    EXPECT_STREQ(fits, "+44700");
    EXPECT_EQ(ReadRegString("NoSuchValue", fits, sizeof fits), 0);
}

TEST_F(Settings, TheSkypeInNumberKeepsThirtyOneCharacters) {
    for (std::size_t length : {31u, 32u}) {
        SCOPED_TRACE(length);
        const std::string number(length, '5');
        ASSERT_TRUE(
            Store().Set("Software\\Tellbox", "PhoneSkypeIn", registry::Value::String(number)));
        ResetSharedState();
        LoadSettings();
        const std::string kept = length == 31 ? number : "";
        EXPECT_EQ(g_szPhoneSkypeIn.Get(), kept);
        EXPECT_EQ(StoredText("PhoneSkypeIn"), kept);
    }
}

TEST_F(Settings, ADamagedStoreReadsAsMissingWithTheFixedLogLine) {
    auto values = registry::DefaultRoot() / "Software" / "Tellbox" / ".values";
    std::filesystem::create_directories(values.parent_path());
    std::ofstream(values) << "not a values file\n";
    char buf[128];
    for (const char* name : {"SkypeIn", "PIN"}) {
        // Each name starts with an empty log, because the check below wants the fixed line at its
        // very beginning.
        ResetDiagLog();
        EXPECT_EQ(ReadRegString(name, buf, sizeof buf), 0) << name;
        std::string log = g_szPendingLog;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(log.rfind("Open registry failed\n", 0), 0u) << name << ": " << log;
        EXPECT_NE(log.find(values.string()), std::string::npos) << log;
    }
}

TEST_F(Settings, AStoreThatCannotBeWrittenStillTakesWhatIsTyped) {
    auto values = registry::DefaultRoot() / "Software" / "Tellbox" / ".values";
    std::filesystem::create_directories(values.parent_path());
    std::ofstream(values) << "not a values file\n";
    LoadSettings();
    g_boxes.clear();
    EXPECT_EQ(OnPinEditChanged("2468"), 0);
    EXPECT_EQ(g_szPin.Get(), "2468");
    OnPhoneEditChanged(kIdPhoneDialIn1, "alice");
    EXPECT_EQ(g_szPhoneDialIn1.Get(), "alice");
    EXPECT_TRUE(g_boxes.empty());
}

TEST_F(Settings, APinLongerThanFourIsRefusedAndTheStoredPinKept) {
    EXPECT_EQ(OnPinEditChanged("1111"), 0);  // inert before the load
    LoadSettings();
    ASSERT_EQ(OnPinEditChanged("1234"), 1);
    // Emptied so that the PIN found in the view further down can only come from the refusal
    // putting the old one back.
    view_.texts.clear();
    EXPECT_EQ(OnPinEditChanged("12345"), 0);
    EXPECT_EQ(g_boxes,
              (std::vector<std::string>{"Tellbox - PIN number|PIN must be 4 digit number"}));
    EXPECT_EQ(g_szPin.Get(), "1234");
    EXPECT_EQ(StoredPin(), "1234");
    EXPECT_EQ(view_.texts[kIdPin], "1234");
    // Typed one character at a time, and cleared: stored as typed.
    EXPECT_EQ(OnPinEditChanged("9"), 1);
    EXPECT_EQ(StoredPin(), "9");
    // Clearing the field stores an empty PIN, which is not the same as a missing one: a later load
    // would not bring back the default.
    EXPECT_EQ(OnPinEditChanged(""), 1);
    EXPECT_EQ(StoredPin(), "");
    EXPECT_EQ(g_szPin.Get(), "");
}

TEST_F(Settings, AStoredPinThatCannotBeOpenedDoesNotLetTheDefaultIn) {
    LoadSettings();
    ASSERT_EQ(OnPinEditChanged("1234"), 1);
    // Kept to show later that loading left the sealed bytes as they were.
    auto sealed = Stored("PIN");
    // Another key in place of the user's (a restored backup, say).
    auto key = registry::DefaultKeyFile();
    std::filesystem::remove(key);
    // Called for the key file it makes at this path, not for its result. The PIN sealed with the
    // removed key can then no longer be opened.
    ASSERT_TRUE(registry::Protect({}, key));
    // Acts as a restart: without it "1234" could still be in the copy from before the key was
    // changed.
    ResetSharedState();
    LoadSettings();
    // An empty copy shows that neither the old PIN nor the default "4926" came into force.
    EXPECT_EQ(g_szPin.Get(), "");
    EXPECT_EQ(StoredPinState(), PinState::kUnreadable);
    EXPECT_EQ(Stored("PIN"), sealed);  // left for the user to repair or replace
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_NE(g_boxes[0].find("cannot be read"), std::string::npos);
}

TEST_F(Settings, HandlersStoreAtOnce) {
    // If this were stored, the load on the next line would take it as the first caller id.
    OnPhoneEditChanged(kIdPhoneDialIn1, "ignored before the load");
    LoadSettings();
    OnSmsNotifyClicked(1);
    OnSkypeInClicked(0);
    // Thirty-five digits go in and the first 31 are kept, which with the closing zero fill the 32
    // bytes that LoadText reads. A longer text would be stored but count as missing at the next
    // start.
    OnPhoneEditChanged(kIdPhoneSkypeIn, "12345678901234567890123456789012345");
    OnPhoneEditChanged(kIdPhoneMobile, "+1555");
    OnPhoneEditChanged(kIdPhoneDialIn1, "alice");
    OnPhoneEditChanged(kIdPhoneDialIn2, "");
    OnPhoneEditChanged(kIdPhoneDialIn3, "bob.smith");
    EXPECT_EQ(StoredText("SmsNotify"), "1");
    EXPECT_EQ(g_bSmsNotify, 1);
    EXPECT_EQ(StoredText("SkypeIn"), "0");
    EXPECT_EQ(StoredText("PhoneSkypeIn"), "1234567890123456789012345678901");
    EXPECT_EQ(g_szPhoneSkypeIn.Get(), "1234567890123456789012345678901");
    EXPECT_EQ(StoredText("PhoneMobile"), "+1555");
    EXPECT_EQ(g_szPhoneDialIn1.Get(), "alice");
    // Cleared by the user, so stored as an empty text; the office number does not come back as a
    // fallback.
    EXPECT_EQ(StoredText("PhoneDialIn2"), "");
    EXPECT_EQ(StoredText("PhoneDialIn3"), "bob.smith");
    OnTestSmsClicked();
    EXPECT_EQ(g_bTestSms, 1);
}

TEST_F(Settings, StartCreatesAndDeletesTheStartupEntry) {
    LoadSettings();
    auto entry = std::filesystem::path(StartupFolder()) / "Tellbox.desktop";
    OnStartClicked(1);
    EXPECT_EQ(StoredText("Start"), "1");
    ASSERT_TRUE(std::filesystem::exists(entry));
    std::stringstream text;
    // The entry is read back whole, so that the checks below can look for complete lines.
    text << std::ifstream(entry).rdbuf();
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The session starts it minimised to the tray.
    EXPECT_NE(text.str().find("Exec=\"" + self + "\" --minimized\n"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("Path=" + std::filesystem::current_path().string() + "\n"),
              std::string::npos);
    OnStartClicked(0);
    EXPECT_EQ(StoredText("Start"), "0");
    EXPECT_EQ(g_bStartWithWindows, 0);
    EXPECT_FALSE(std::filesystem::exists(entry));
    OnStartClicked(0);  // a missing entry is no error

    // An empty target or name shows a message and returns before any file is touched, so just the
    // two boxes are expected.
    CreateStartupShortcut("Tellbox", "", StartupFolder().c_str(), "/", 0);
    DeleteStartupShortcut("", StartupFolder().c_str());
    EXPECT_EQ(g_boxes,
              (std::vector<std::string>{"Message|Please,enter the Item and File name correctly.",
                                        "Message|Please,enter the Item name correctly."}));
    // The path holds a dollar sign, a quote and a percent sign, each of which QuoteExec changes.
    // The newline expected right after the closing quote also shows that this nShow adds no
    // --minimized.
    CreateStartupShortcut("Odd", "/opt/my $dir/te\"l%", StartupFolder().c_str(), "", 0);
    std::stringstream odd;
    odd << std::ifstream(std::filesystem::path(StartupFolder()) / "Odd.desktop").rdbuf();
    EXPECT_NE(odd.str().find("Exec=\"/opt/my \\$dir/te\\\"l%%\"\n"), std::string::npos)
        << odd.str();
}

}  // namespace

namespace {

// Covers the three outcomes of ReloadSettingsIfChanged: the first call only remembers the stamp, a
// changed file is reloaded, and an unchanged one is left alone.
TEST_F(Settings, ChangesFromAnotherProcessReachTheCopies) {
    LoadSettings();
    EXPECT_EQ(ReloadSettingsIfChanged(), 0);  // first look: remembers the store
    // What `tellbox --set` does in its own process: the store alone changes.
    auto store = Store();
    // Written straight to the store, past WriteRegString and the handlers, so the shared copies
    // still hold the old values until the reload.
    EXPECT_TRUE(store.Set("Software\\Tellbox", "PhoneDialIn2", registry::Value::String("dora")));
    EXPECT_TRUE(store.Set("Software\\Tellbox", "SmsNotify", registry::Value::String("1")));
    // Sealed from the bare digits without a closing zero, as ReadPin turns all the opened bytes
    // into the PIN.
    EXPECT_TRUE(store.Set("Software\\Tellbox", "PIN",
                          registry::Value::Binary(
                              *registry::Protect(std::vector<std::uint8_t>{'1', '2', '3', '4'}))));
    EXPECT_EQ(ReloadSettingsIfChanged(), 1);
    EXPECT_EQ(g_szPhoneDialIn2.Get(), "dora");
    EXPECT_EQ(g_bSmsNotify, 1);
    EXPECT_EQ(g_szPin.Get(), "1234");
    // The reload remembered the new stamp, so a second call finds nothing to do.
    EXPECT_EQ(ReloadSettingsIfChanged(), 0);
    // A client that cannot send SMS keeps notification off.
    g_bSkypeSms = 0;
    // SmsNotify is still "1" in the store. Changing another value is enough to start a reload,
    // which must then hold the flag at 0.
    EXPECT_TRUE(store.Set("Software\\Tellbox", "PhoneDialIn2", registry::Value::String("eve")));
    EXPECT_EQ(ReloadSettingsIfChanged(), 1);
    EXPECT_EQ(g_bSmsNotify, 0);
    EXPECT_EQ(g_szPhoneDialIn2.Get(), "eve");
}

}  // namespace
