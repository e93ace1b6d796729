// What the login dialog and the account dialogs (register, reset password,
// phone binding) share: their fields, icons and buttons, the checks of a
// form, the phone number rule, the request of a verification code and the
// modal message box. Internal to the library.
#pragma once

#include <QString>

#include <initializer_list>

class CheckNumBtn;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace signon {

// Names a form field (tests and tools find it by that name), gives it its
// placeholder text and, for passwords, hides what is typed.
enum class FieldEcho { Shown, Hidden };
void setUpField(QLineEdit& field, const char* objectName, const QString& placeholder,
                FieldEcho echo = FieldEcho::Shown);

// A field's icon from image; an image the program lacks leaves it empty.
QLabel* fieldIcon(const char* image, QWidget* parent = nullptr);

// The grid of the register and reset forms: a row per field, its icon in
// column 0 and the field across columns 1 to 4. The fields take the width;
// the icon column keeps its own, also when a row is hidden.
QGridLayout* newFormGrid();

// Adds a field's row to a form grid; returns its icon.
QLabel* addFieldRow(QGridLayout* grid, int row, const char* image, QWidget& field);

// Adds the verification-code row: the code field and the code button share
// the row's columns; returns its icon.
QLabel* addCodeRow(QGridLayout* grid, int row, QWidget& codeField, QWidget& codeButton);

// The verification-code button of a form: named "codeButton", never pressed
// by Return.
void setUpCodeButton(QPushButton& button);

// The button that sends a form: its name and text, 150 x 35, never pressed
// by Return (the dialogs have no default button).
void setUpActionButton(QPushButton& button, const char* objectName, const QString& text);

// The account dialogs' short forms (no verification codes) are in use.
bool shortForms();

// Checks a form before it is sent: every required field has text (else
// incompleteText) and password equals repeat (else "两次密码输入不一致！").
// A failure shows in a message box with parent; false then.
bool checkForm(std::initializer_list<const QLineEdit*> required, const QLineEdit& password,
               const QLineEdit& repeat, const QString& incompleteText, QWidget* parent);

// Shows the outcome text of a sent form in a message box with form as
// parent; when it succeeded and form still exists, accepts the dialog that
// holds form.
void finishForm(QWidget* form, const QString& text, bool succeeded);

// Exactly 11 characters, each an ASCII digit.
bool isValidPhone(const QString& phone);

// Shows text in a modal ThisMessageBox with parent (may be null) and
// returns when it is closed.
void showMessageBox(const QString& text, QWidget* parent);

// What a refused code request shows.
enum class CodeFailureText {
  ServerError,  // "服务器异常"
  LibraryText,  // the permit library's reason
};

// The verification-code request of the account dialogs: an invalid phone
// shows the tool tip "手机号不合法" just above button and sends nothing;
// otherwise the permit service is asked to send a code to phone. Sent: the
// button counts down and the result is true. Refused: the failure text in a
// message box with boxParent, then the button's error state; false.
bool requestCheckNum(const QString& phone, CheckNumBtn* button, CodeFailureText failureText,
                     QWidget* boxParent);

}  // namespace signon
