// The main dialog "LPW Control Panel": the driver's and the cables' settings, a list of every
// cable refreshed twice a second, applying changes and restarting the driver when they need it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <string>

#include "driver_link.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace lwpanel {

// An up-down control attached to an edit: its arrows (and the arrow keys in the edit) step the
// edit's number within the range and write it back without separators.
class UpDown : public QWidget {
    Q_OBJECT
  public:
    UpDown(QLineEdit* buddy, uint32_t low, uint32_t high, QWidget* parent);
    void Step(int delta);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* buddy_;
    uint32_t low_, high_, position_;
};

// A link of the about box: underlined message font in the link colour; a click opens it as
// a mail address when it holds an at sign, otherwise as a web address.
class LinkLabel : public QLabel {
    Q_OBJECT
  public:
    LinkLabel(const QString& text, QWidget* parent);
    QString Url() const;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class AboutBox : public QDialog {
    Q_OBJECT
  public:
    AboutBox(const lwcable::DriverInfo& info, QWidget* parent);
};

class PanelDialog : public QDialog {
    Q_OBJECT
  public:
    // `module_dir` is the program's folder, where the help file is looked for.
    PanelDialog(DriverLink& link, QString module_dir, QWidget* parent = nullptr);

    // The dialog's start: help, lists, columns, the rows, the timer. False when the rows
    // could not be filled; the program then ends with 0.
    bool Initialise();
    // Ends the dialog with `code` and stops its timer.
    void done(int code) override;
    // Escape and the window's close button act as "Exit".
    void reject() override;

    bool ended() const { return ended_; }
    uint32_t cables_shown() const { return cables_shown_; }
    uint32_t selected_cable() const { return selected_; }

  private:
    // Lowers the refresh counter for its lifetime: no periodic refresh during a message box,
    // the about box or a change.
    class Suspend {
      public:
        explicit Suspend(PanelDialog* d) : d_(d) { --d_->refresh_counter_; }
        ~Suspend() { ++d_->refresh_counter_; }
        Suspend(const Suspend&) = delete;
        Suspend& operator=(const Suspend&) = delete;

      private:
        PanelDialog* d_;
    };

    void Build();
    void Error(const std::string& text);
    std::string DriverError(const char* templ, const lwcabled::Error& e);

    bool FillList();
    bool RefreshRows();
    void SetEnabledState(bool any_busy, bool selected_busy);
    bool MayChangeDriverSettings();
    void ShowSelectedCable();
    bool RestartDriver();

    void OnTimer();
    void OnSelectionChanged();
    void OnSetCables();
    void OnSetCableParameters();
    void OnAbout();
    void OnHelp();

    DriverLink& link_;
    QString module_dir_;
    uint32_t cables_shown_ = 0;
    uint32_t selected_ = 0;
    int refresh_counter_ = 0;
    bool ended_ = false;
    QTimer timer_;

    QLineEdit* cables_edit_ = nullptr;    // 1002
    QPushButton* set_cables_ = nullptr;   // 1004
    QLineEdit* min_rate_ = nullptr;       // 1009
    QLineEdit* max_rate_ = nullptr;       // 1010
    QLineEdit* min_bits_ = nullptr;       // 1011
    QLineEdit* max_bits_ = nullptr;       // 1012
    QLineEdit* min_channels_ = nullptr;   // 1015
    QLineEdit* max_channels_ = nullptr;   // 1016
    QLineEdit* max_instances_ = nullptr;  // 1008
    QLineEdit* ms_per_int_ = nullptr;     // 1005
    QComboBox* limiting_ = nullptr;       // 1006
    QCheckBox* volume_ = nullptr;         // 1017
    QPushButton* set_cable_ = nullptr;    // 1007
    QTreeWidget* list_ = nullptr;         // 1000
    QPushButton* about_ = nullptr;        // 10
    QPushButton* help_ = nullptr;         // 9
    QPushButton* exit_ = nullptr;         // 2
};

// Texts of the list and the about box.
inline constexpr int kColumns = 14;
extern const char* const kColumnHeaders[kColumns];
const char* LimitingName(uint32_t mode);
QString VersionText(const lwcable::DriverInfo& info);

}  // namespace lwpanel
