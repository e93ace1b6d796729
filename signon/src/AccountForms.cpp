/*
 * Builds the shared pieces of the login and account forms and runs their common checks. The layout
 * helpers fill a grid made by newFormGrid. addFieldRow puts an icon in column 0 and the field
 * across columns 1 to 4, and addCodeRow splits those four columns two and two between the code
 * field and its button. checkForm and requestCheckNum stop at the first failure and report it
 * through showMessageBox. That box runs a nested event loop, so the code after it tests QPointer
 * guards before it touches the form or the button again.
 */
#include "AccountForms.h"

#include <QCoreApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QToolTip>

#include <string>

#include "dvcommon/LocalCodePage.h"
#include "permitmgr/CPermitMgr.h"
#include "signon/CSignonMgr.h"
#include "signon/CheckNumBtn.h"
#include "signon/ThisMessageBox.h"

namespace signon {

void setUpField(QLineEdit& field, const char* objectName, const QString& placeholder,
                FieldEcho echo) {
  field.setObjectName(QLatin1String(objectName));
  field.setPlaceholderText(placeholder);
  // Only Hidden changes the echo mode; Shown leaves whatever mode the field already has.
  if (echo == FieldEcho::Hidden) field.setEchoMode(QLineEdit::Password);
}

QLabel* fieldIcon(const char* image, QWidget* parent) {
  auto* label = new QLabel(parent);
  const QPixmap pixmap(QString::fromUtf8(image));
  if (!pixmap.isNull()) label->setPixmap(pixmap);
  return label;
}

QGridLayout* newFormGrid() {
  auto* grid = new QGridLayout;
  grid->setVerticalSpacing(25);
  // Column 0 keeps stretch 0 while columns 1 to 4 get equal stretch, so any extra width goes to
  // the fields and none to the icons.
  for (int column = 1; column <= 4; ++column) grid->setColumnStretch(column, 1);
  return grid;
}

QLabel* addFieldRow(QGridLayout* grid, int row, const char* image, QWidget& field) {
  QLabel* icon = fieldIcon(image);
  grid->addWidget(icon, row, 0);
  // One row high and four columns wide, so the field fills every stretching column.
  grid->addWidget(&field, row, 1, 1, 4);
  return icon;
}

QLabel* addCodeRow(QGridLayout* grid, int row, QWidget& codeField, QWidget& codeButton) {
  QLabel* icon = fieldIcon(":/Image/SysButton/checknum.png");
  grid->addWidget(icon, row, 0);
  grid->addWidget(&codeField, row, 1, 1, 2);
  // The field and the button each take two of the four equal columns, so each gets half the width
  // a plain field row has.
  grid->addWidget(&codeButton, row, 3, 1, 2);
  return icon;
}

void setUpCodeButton(QPushButton& button) {
  button.setObjectName(QStringLiteral("codeButton"));
  button.setAutoDefault(false);
}

void setUpActionButton(QPushButton& button, const char* objectName, const QString& text) {
  button.setObjectName(QLatin1String(objectName));
  button.setText(text);
  button.setFixedSize(150, 35);
  button.setAutoDefault(false);
}

bool shortForms() {
  // Any nonzero result of the mask turns into true.
  return CSignonMgr::GetSinglePton()->getElementFlag() & CSignonMgr::ELEMENT_SHORT_FORMS;
}

bool checkForm(std::initializer_list<const QLineEdit*> required, const QLineEdit& password,
               const QLineEdit& repeat, const QString& incompleteText, QWidget* parent) {
  // The first empty field stops the check, so at most one box shows. The passwords are compared
  // only once every required field has text. An empty list goes straight to the comparison.
  for (const QLineEdit* field : required) {
    if (field->text().isEmpty()) {
      showMessageBox(incompleteText, parent);
      return false;
    }
  }
  // An exact text comparison, so two empty fields count as equal.
  if (password.text() != repeat.text()) {
    showMessageBox(QCoreApplication::translate("AccountForms", "两次密码输入不一致！"), parent);
    return false;
  }
  return true;
}

void finishForm(QWidget* form, const QString& text, bool succeeded) {
  // The guard turns null if form is destroyed while the box's loop runs, so the accept below never
  // reaches a deleted widget.
  QPointer<QWidget> guard = form;
  showMessageBox(text, form);
  if (succeeded && guard) {
    // Only a direct QDialog parent is accepted; a form nested deeper just shows its text.
    if (auto* dialog = qobject_cast<QDialog*>(guard->parentWidget())) dialog->accept();
  }
}

bool isValidPhone(const QString& phone) {
  // The size counts UTF-16 units. "13800001111" passes, while ten digits, or a "+" or a space
  // anywhere, fails.
  if (phone.size() != 11) return false;
  for (const QChar c : phone)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

void showMessageBox(const QString& text, QWidget* parent) {
  // Held through a guard: the parent may end during the nested loop and take
  // the box with it.
  QPointer<ThisMessageBox> box = new ThisMessageBox(text, parent);
  box->exec();
  // If the parent already took the box down, data() is null and deleting null does nothing.
  delete box.data();
}

bool requestCheckNum(const QString& phone, CheckNumBtn* button, CodeFailureText failureText,
                     QWidget* boxParent) {
  if (!isValidPhone(phone)) {
    QToolTip::showText(button->mapToGlobal(QPoint(0, -15)),
                       QCoreApplication::translate("CheckNumBtn", "手机号不合法"), button);
    return false;
  }
  QString code;  // the service keeps the code; it never comes back
  std::string error;
  // Only 0 counts as sent; every other result takes the failure path below.
  const int result = CPermitMgr::GetSinglePton()->getCheckNum(phone, code, error);
  if (result == 0) {
    button->startCountdown();
    return true;
  }
  const QString text = failureText == CodeFailureText::ServerError
                           ? QCoreApplication::translate("RegisterContentWgt", "服务器异常")
                           : dvcommon::fromLocal(error);
  // The button may be destroyed with its window while the box is open, so its error state is set
  // only if it still exists.
  QPointer<CheckNumBtn> guard = button;
  showMessageBox(text, boxParent);
  if (guard) guard->setErrorState();
  return false;
}

}  // namespace signon
