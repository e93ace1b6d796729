// What the login dialog and the account dialogs (register, reset password,
// phone binding) share: the phone number rule, the request of a
// verification code and the modal message box. Internal to the library.
#pragma once

#include <QString>

class CheckNumBtn;
class QLineEdit;
class QWidget;

namespace signon {

// Names a form field (tests and tools find it by that name), gives it its
// placeholder text and, for passwords, hides what is typed.
enum class FieldEcho { Shown, Hidden };
void setUpField(QLineEdit& field, const char* objectName, const QString& placeholder,
                FieldEcho echo = FieldEcho::Shown);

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
