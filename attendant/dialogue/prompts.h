// The attendant's spoken prompts, word for word.
#pragma once

inline constexpr const char* kP1 = "Welcome to Tellbox. Please enter your four digit P I N number.";
inline constexpr const char* kP2 = "The P I N number is not correct. Please try again.";
inline constexpr const char* kP3 = "Hello %s.";
inline constexpr const char* kP4 =
    "You have %d new Skype voice messages, and %d old Skype voice messages.";
inline constexpr const char* kP4None = "No Skype voice messages.";
inline constexpr const char* kP5 =
    "Press one to listen to your Skype Voice messages. Press two to place a Skype call. Press "
    "pound key to Exit.";
inline constexpr const char* kP5NoVoicemail =
    "Press two to place a Skype call. Press pound key to Exit.";
inline constexpr const char* kP6 = "Main menu.";
inline constexpr const char* kP7 =
    "Press one to call this person. Press two to skip to the next voice message. Press three to "
    "delete this voice message. Press four to return to the main menu.";
inline constexpr const char* kP7Last = "Press four to return to the main menu.";
inline constexpr const char* kP8 = "Listen to voice message.";
inline constexpr const char* kP9 = "This voice message is deleted.";
inline constexpr const char* kP10 = "Call %s.";
inline constexpr const char* kP11 =
    "Press one to accept. Press two to dial another number. Press four to return to main menu.";
inline constexpr const char* kP12 = "Return to main menu.";
inline constexpr const char* kP13 = "Call this person, wait a moment please";
inline constexpr const char* kP14Star = "Abort this call.";
inline constexpr const char* kP14 = "Sorry, the person you find can not answer the phone now.";
inline constexpr const char* kP15 =
    "Press one to say a name in your contact list. Press two to dial Speed dial number or "
    "telephone number using your key pad. Press four to return to the main menu.";
inline constexpr const char* kP16 = "Place a Skype call.";
inline constexpr const char* kP17 =
    "Please enter your Skype speed dial number, or the telephone number including country code, "
    "and end with a pound key.";
inline constexpr const char* kP18 = "Call this number, wait a moment please";
inline constexpr const char* kP19 = "Return to Place a Skype call.";
inline constexpr const char* kP20 = "Thanks for your call. Good-bye.";
inline constexpr const char* kP22 = "Please say another name.";
inline constexpr const char* kP23 =
    "Press one to accept. Press two to say another name. Press four to return to main menu.";
inline constexpr const char* kP24 = "Say a name confrim.";
inline constexpr const char* kP25 =
    "Thanks for your call, but I can't hear you. Please call again later.";
inline constexpr const char* kP26 = "Please say the name";
inline constexpr const char* kP27 = "Please say the name that you want to speak to";
inline constexpr const char* kP21Lead =
    "Please say the name that you want to speak to, for example: ";
