// The login dialog, its chooser page and the account dialogs driven through
// their widgets against a stand-in hub, account and permit service in one
// real process (the hub checks logins against the accounts that the permit
// service keeps). Message boxes are answered by a ModalSequence and their
// texts checked.
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include <memory>
#include <string>

#include "basewidgetkit/CBasicButton.h"
#include "basewidgetkit/CGridContentWidget.h"
#include "signon/CLoginWidget.h"
#include "signon/COrgSetWidget.h"
#include "signon/CheckNumBtn.h"
#include "signon_test_support.h"
#include "testsupport/gui.h"

namespace {

using namespace signontest;

// Looks a descendant up by object name with findChild, which searches the whole subtree. A null
// parent or a missing child records a failure through EXPECT_NE but still returns null. Callers
// that dereference the result at once rely on that expectation having held.
template <class T = QWidget>
T* child(QObject* parent, const char* name) {
  T* found = parent ? parent->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  EXPECT_NE(found, nullptr) << "no child " << name;
  return found;
}

// QLineEdit::setText emits textChanged but not textEdited, so the dialog only reacts here through
// handlers on textChanged. BoxesAndKnownUsers depends on that when it fills the password from a
// typed user name.
void setText(QWidget* root, const char* edit, const QString& text) {
  if (auto* e = child<QLineEdit>(root, edit)) e->setText(text);
}

// QTest::mouseClick delivers press and release before it returns. If the click opens a modal
// dialog with exec, this call does not return until that dialog closes, so such clicks go through
// clickLater instead.
void click(QWidget* root, const char* name) {
  if (auto* w = child<QWidget>(root, name))
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

// A click that may open a modal dialog: sent from the event loop, so that
// the caller goes on while the dialog runs.
void clickLater(QWidget* root, const char* name) {
  // The QPointer lets the queued click be dropped if the widget is deleted first. singleShot(0)
  // runs the click on the next pass of the event loop, which happens inside waitFor or a
  // ModalSequence wait.
  QPointer<QWidget> w = child<QWidget>(root, name);
  QTimer::singleShot(0, [w] {
    if (w) QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
  });
}

// The event loop runs while waiting (for round trips to the stand-in too).
using testsupport::gui::waitFor;

// Waits until every step of sequence ran and no modal dialog is open.
bool finished(ModalSequence& sequence, int timeoutMs = testsupport::kEventWaitMs) {
  // Both conditions must hold together, so a step that opens a further dialog is waited for too.
  // timedOut() is checked afterwards, so a sequence that gave up counts as a failure even when the
  // loop condition became true.
  return waitFor([&] { return sequence.done() && !QApplication::activeModalWidget(); },
                 timeoutMs) &&
         !sequence.timedOut();
}

class SignonDialogTest : public SignonStandinTest {
 protected:
  void SetUp() override {
    SignonStandinTest::SetUp();
    CLoginConfigMgr::GetSinglePton();  // opens (and creates) ./login.ini
    // The tables are cleared only after the config manager has the file open. Without this, users
    // and the remembered user from an earlier test would fill the user list and the login fields.
    ASSERT_TRUE(execSql("login.ini", "delete from tb_user; delete from tb_rec_user;"));
    mgr()->initUISetting("", "Kelmora", "", false, false);
    // Flags 3 let both the register and the reset links open their dialogs. FeatureBitsOfTheLinks
    // shows the other values.
    mgr()->setElementFlag(3);
    // The channel given here comes back on every account registered through the dialogs (see
    // FullRegistration).
    mgr()->initSignonMgr("", "127.0.0.1:12324", 1, "chan-test");
  }

  void TearDown() override {
    // The dialog is destroyed first, while the services of the base fixture still exist.
    dialog_.reset();
    // The logout turns the manager's dialog back, which must find nothing
    // to report.
    mgr()->initUISetting("", "Kelmora", "", false, false);
    SignonStandinTest::TearDown();
  }

  static CLoginConfigMgr* store() { return CLoginConfigMgr::GetSinglePton(); }

  // A new login dialog, shown.
  CLoginWidget* open() {
    // Replacing the pointer deletes any dialog that an earlier open() made in the same test.
    dialog_.reset(new CLoginWidget(nullptr));
    dialog_->show();
    // The wait for exposure matters because later checks use isVisible and send clicks. Both need
    // the window really shown, not just asked to show.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get(), testsupport::kEventWaitMs));
    return dialog_.get();
  }

  // Types the name and password into the dialog and presses the login
  // button (later, so that a test can answer what follows).
  void login(const QString& user, const QString& password) {
    setText(dialog_.get(), "userEdit", user);
    setText(dialog_.get(), "passwordEdit", password);
    // The login may end in a message box, and the test answers it with a ModalSequence while its
    // own waitFor runs the loop.
    clickLater(dialog_.get(), "loginButton");
  }

  bool onChooserPage() {
    // chooserPage() stays null until a login succeeds (WrongPassword checks this), so a null
    // pointer counts as not being on the chooser page. The login page must also be hidden.
    return dialog_ && dialog_->chooserPage() && dialog_->chooserPage()->isVisible() &&
           !child<QWidget>(dialog_.get(), "loginPage")->isVisible();
  }

  // A member with one membership of company C1, his current company.
  void setPlainMember(const std::string& no) {
    // Sets the uid to "uid-" plus no and the display name to "Name " plus no. The current company
    // is C1 and the memberships are C1 and C2, so the organisation button starts with "Company 1".
    setMember(no, memberAnswer("uid-" + no, "Name " + no, "C1", "Company 1",
                               {{"C1", "Company 1", 1}, {"C2", "Company 2", 1}}));
  }

  // Owned by the fixture. TearDown resets it before the base fixture goes away.
  std::unique_ptr<CLoginWidget> dialog_;
};

// ---- the login page ----

TEST_F(SignonDialogTest, ShowingLeavesTheWindowWhereTheSystemPutsIt) {
  // Unlike other dialogs, the login window is not centred on its first show.
  dialog_.reset(new CLoginWidget(nullptr));
  // The position is taken before show(), so any move made by the dialog's own show handling would
  // show up as a difference.
  const QPoint before = dialog_->pos();
  dialog_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get(), testsupport::kEventWaitMs));
  // There is nothing to wait for if the window stays put, so a fixed delay gives a pending move
  // time to arrive.
  QTest::qWait(100);  // a move would reach the window with the show
  EXPECT_EQ(dialog_->pos(), before);
}

TEST_F(SignonDialogTest, WrongPasswordShowsItsMessageAndSavesNothing) {
  // The hub checks logins against the accounts that the permit service keeps, so this account
  // turns the login into a real password mismatch.
  ASSERT_TRUE(permit().addAccount("carol", "right-pw", ""));
  open();
  ModalSequence boxes({pressOk});
  login("carol", "wrong-pw");
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, QStringList{"密码错误"});
  EXPECT_FALSE(onChooserPage());
  EXPECT_EQ(dialog_->chooserPage(), nullptr);
  EXPECT_EQ(child<QLineEdit>(dialog_.get(), "passwordEdit")->text(), "wrong-pw");
  EXPECT_FALSE(store()->isUserExist("carol"));
  EXPECT_EQ(calls(kLogin), 1u);
}

TEST_F(SignonDialogTest, EveryFailedLoginResultShowsItsMessage) {
  struct Case {
    const char* user;
    int result;  // -1: the call fails
    const char* text;
  };
  // The results 1 and 3 have texts of their own. Any other code, for example 97 or 42, shows the
  // network message with that code. A failed call shows the same message with code 99.
  const Case cases[] = {
      {"u1", 1, "用户名错误"},
      {"u3", 3, "用户已登录"},
      {"u97", 97, "网络异常！(Error: 97)"},
      {"u42", 42, "网络异常！(Error: 42)"},
      {"u99", -1, "网络异常！(Error: 99)"},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    if (c.result >= 0)
      ASSERT_GE(control().Respond(kLogin, loginAnswer(c.result), {{"username", c.user}}), 0);
    else
      ASSERT_GE(control().Fail(kLogin, "hub store offline", {{"username", c.user}}), 0);
    // A fresh sequence per case, so boxes.texts holds only this case's message.
    ModalSequence boxes({pressOk});
    login(c.user, "pw");
    ASSERT_TRUE(finished(boxes));
    EXPECT_EQ(boxes.texts, QStringList{QString::fromUtf8(c.text)});
    EXPECT_FALSE(onChooserPage());
  }
  // No failed result may leave a user stored.
  QStringList users;
  store()->getUserList(users);
  EXPECT_TRUE(users.isEmpty());
}

TEST_F(SignonDialogTest, EmptyFieldsAreRefusedAndAdminIsIgnored) {
  open();
  // There are two answers because both refused logins are expected to show a box.
  ModalSequence boxes({pressOk, pressOk});
  login("", "pw");
  // The first box must be answered and gone before the second login. Otherwise the second
  // clickLater would fire while the first box is still modal.
  ASSERT_TRUE(
      waitFor([&] { return boxes.texts.size() == 1 && !QApplication::activeModalWidget(); }));
  login("someone", "");
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, (QStringList{"请输入用户名", "请输入密码"}));

  // The administrator in any letter case: no call, no message.
  login("AdMiN", "whatever");
  // Nothing is expected to happen, so a fixed delay gives a wrongly shown box or call time to
  // appear.
  QTest::qWait(500);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(onChooserPage());
  // Zero covers all three attempts: the two refused for empty fields and the administrator one.
  EXPECT_EQ(calls(kLogin), 0u);
}

TEST_F(SignonDialogTest, LoginByReturnTurnsToTheChooserAndIsRemembered) {
  setPlainMember("alice");
  acceptOrgChoice();
  CLoginWidget* dialog = open();
  // tray counts the messages sent to the system tray. entered counts the dialog's reqLogin, which
  // is expected only once enter is pressed.
  QSignalSpy tray(dialog, &CLoginWidget::reqMsgToSysTray);
  QSignalSpy entered(dialog, &CLoginWidget::reqLogin);
  child<QCheckBox>(dialog, "rememberBox")->setChecked(true);
  setText(dialog, "userEdit", "alice");
  setText(dialog, "passwordEdit", "pw-alice-7");
  QLineEdit* password = child<QLineEdit>(dialog, "passwordEdit");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  // Only a key release is sent, so the dialog must start the login on the release of Return.
  QTest::keyRelease(password, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  EXPECT_EQ(tray.count(), 1);
  EXPECT_EQ(dialog->userId(), "uid-alice");
  EXPECT_EQ(dialog->userDisplayName(), "Name alice");
  auto* org = child<CBasicButton>(dialog, "orgButton");
  EXPECT_EQ(org->getText(), "Company 1");
  EXPECT_EQ(org->getUserData(), "C1");
  // The appliance controls stay hidden because the fixture passed false as the last argument of
  // initUISetting. ApplianceChoiceOnAnEmptyList passes true and sees them.
  EXPECT_FALSE(child<QWidget>(dialog, "halvoButton")->isVisible());
  EXPECT_FALSE(child<QWidget>(dialog, "halvoLabel")->isVisible());

  // Stored: the user, the remember bit, the last user; the password sealed.
  LoginRecord record = store()->loadUser("alice");
  EXPECT_EQ(record.login_type, LOGIN_TYPE_REMEMBER);
  EXPECT_TRUE(record.login_state);
  EXPECT_EQ(record.pass_word, "pw-alice-7");
  EXPECT_EQ(store()->getRecUser(), "alice");
  EXPECT_EQ(dialog->userList().value(0), "alice");
  EXPECT_EQ(readFile("login.ini").find("pw-alice-7"), std::string::npos);

  // A plain click is enough here: entering with a current organisation opens no box.
  click(dialog, "enterButton");
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(entered.count(), 1);
  // Entering sends exactly one set-organisation request, carrying the uid from the member answer
  // and the company shown on the button.
  const auto requests = control().Requests<authserver::setCurrentOrgReq>(kSetOrg);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uid(), "uid-alice");
  EXPECT_EQ(requests[0].currentorg(), "C1");
  // The entered organisation is stored, and the remembered password survives that update.
  record = store()->loadUser("alice");
  EXPECT_EQ(record.cur_org, "C1");
  EXPECT_EQ(record.pass_word, "pw-alice-7");

  // The next dialog fills the remembered user in.
  mgr()->userLogout();
  CLoginWidget* next = open();
  EXPECT_EQ(child<QLineEdit>(next, "userEdit")->text(), "alice");
  EXPECT_EQ(child<QLineEdit>(next, "passwordEdit")->text(), "pw-alice-7");
  EXPECT_TRUE(child<QCheckBox>(next, "rememberBox")->isChecked());
  // Automatic login stays off because the stored type has only the remember bit.
  EXPECT_FALSE(child<QCheckBox>(next, "autoLoginBox")->isChecked());
}

TEST_F(SignonDialogTest, PasswordIsNotKeptWithoutRememberAndTheUserComesFirst) {
  setPlainMember("bob");
  setPlainMember("zoe");
  // zoe is stored with login type 0 and no password, so she is only a known user.
  store()->saveUser("zoe", "", 0, true, "", "", "");
  CLoginWidget* dialog = open();
  EXPECT_EQ(dialog->userList(), QStringList{"zoe"});
  login("bob", "pw-bob");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  // The user who has just logged in is listed before the older ones.
  EXPECT_EQ(dialog->userList(), (QStringList{"bob", "zoe"}));
  const LoginRecord record = store()->loadUser("bob");
  // Without remember the type is 0 and the password is empty, both through loadUser and in the raw
  // column of tb_user.
  EXPECT_EQ(record.login_type, 0);
  EXPECT_TRUE(record.pass_word.isEmpty());
  EXPECT_EQ(querySql("login.ini", "select pass_word from tb_user where user_id = 'bob';"),
            std::vector<std::string>{""});
}

TEST_F(SignonDialogTest, BoxesAndKnownUsers) {
  // henry is stored with the remember bit and a password, ivy with type 0 and none. The user edit
  // drives the boxes from these records.
  store()->saveUser("henry", "pw-h", LOGIN_TYPE_REMEMBER, true, "", "", "");
  store()->saveUser("ivy", "", 0, true, "", "", "");
  CLoginWidget* dialog = open();
  auto* remember = child<QCheckBox>(dialog, "rememberBox");
  auto* automatic = child<QCheckBox>(dialog, "autoLoginBox");

  // Ticking automatic login ticks remember; clearing it leaves remember.
  automatic->setChecked(true);
  EXPECT_TRUE(remember->isChecked());
  automatic->setChecked(false);
  EXPECT_TRUE(remember->isChecked());
  remember->setChecked(false);

  setText(dialog, "userEdit", "henry");
  EXPECT_TRUE(remember->isChecked());
  EXPECT_EQ(child<QLineEdit>(dialog, "passwordEdit")->text(), "pw-h");
  setText(dialog, "userEdit", "ivy");  // login_type 0: nothing changes
  EXPECT_TRUE(remember->isChecked());
  EXPECT_EQ(child<QLineEdit>(dialog, "passwordEdit")->text(), "pw-h");
  EXPECT_FALSE(automatic->isChecked());
}

TEST_F(SignonDialogTest, AutomaticLoginHappensOnceOnTheFirstShow) {
  setPlainMember("gina");
  // With both bits set and gina as the remembered user, just opening the dialog logs in without
  // any input.
  store()->saveUser("gina", "pw-g", LOGIN_TYPE_REMEMBER | LOGIN_TYPE_AUTO, true, "", "", "");
  store()->setRecUser("gina");
  CLoginWidget* dialog = open();
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  EXPECT_EQ(calls(kLogin), 1u);
  // The request carries the stored password, taken from the record rather than from typing.
  const auto logins = control().Requests<hubserver::LoginReq>(kLogin);
  EXPECT_EQ(logins[0].username(), "gina");
  EXPECT_EQ(logins[0].password(), "pw-g");

  // Logged out and shown again: the box is still ticked, no second login.
  mgr()->userLogout();
  // showOgrWidget(false) puts the dialog back on its login page before it is shown again.
  dialog->showOgrWidget(false);
  dialog->hide();
  dialog->show();
  QTest::qWait(500);
  EXPECT_TRUE(child<QCheckBox>(dialog, "autoLoginBox")->isChecked());
  EXPECT_EQ(calls(kLogin), 1u);
  EXPECT_FALSE(onChooserPage());
}

TEST_F(SignonDialogTest, PhoneBindingWithAWrongThenTheRightCodeRepeatsTheLogin) {
  const std::string phone = "13900000001";
  // The last argument true makes the hub ask for a phone binding. The login then opens the
  // phBindWgt dialog, which the steps below drive.
  ASSERT_TRUE(permit().addAccount("frank", "pw-f", "", true));
  setPlainMember("frank");
  open();
  ModalSequence steps({
      [&](QWidget* bind) {
        EXPECT_EQ(bind->objectName(), "phBindWgt");
        // No code yet: nothing is sent.
        setText(bind, "codeEdit", "123456");
        click(bind, "bindButton");
        setText(bind, "phoneEdit", QString::fromStdString(phone));
        // Only after a phone is entered does the code request reach the service. permit().lastCode
        // then returns the code it issued.
        click(bind, "codeButton");
        EXPECT_FALSE(child<QWidget>(bind, "codeButton")->isEnabled());  // counting down
        const std::string code = permit().lastCode(phone);
        std::string wrong = code;
        // Changes the last digit by one, wrapping 9 to 0, so "123459" becomes "123450". The result
        // always differs from the issued code.
        wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
        setText(bind, "codeEdit", QString::fromStdString(wrong));
        // Sent later because a refused binding shows a box, which the following pressOk answers.
        clickLater(bind, "bindButton");
      },
      pressOk,
      [&](QWidget* bind) {
        // After the refusal the binding dialog comes up again for another try.
        EXPECT_EQ(bind->objectName(), "phBindWgt");
        setText(bind, "codeEdit", QString::fromStdString(permit().lastCode(phone)));
        clickLater(bind, "bindButton");
      },
  });
  login("frank", "pw-f");
  ASSERT_TRUE(finished(steps));
  // texts has one entry per step. Index 1 is the refusal box answered by pressOk.
  ASSERT_EQ(steps.texts.size(), 3);
  EXPECT_EQ(steps.texts[1], "验证码不正确(Error: 4)");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  // The login is sent again once the binding succeeds. The binding calls are the wrong-code and
  // right-code attempts; the first click without a phone made no call.
  EXPECT_EQ(calls(kLogin), 2u);
  EXPECT_EQ(calls(kBindPhone), 2u);
  EXPECT_EQ(permit().account("frank").phone(), phone);
  EXPECT_TRUE(store()->isUserExist("frank"));
}

TEST_F(SignonDialogTest, CancelledPhoneBindingStaysOnTheLoginPage) {
  ASSERT_TRUE(permit().addAccount("frank", "pw-f", "", true));
  open();
  // Closing the binding dialog instead of binding cancels the login.
  ModalSequence steps({[](QWidget* bind) { bind->close(); }});
  login("frank", "pw-f");
  ASSERT_TRUE(finished(steps));
  EXPECT_FALSE(onChooserPage());
  EXPECT_EQ(calls(kLogin), 1u);
  // A cancelled binding stores nothing, even though the password was right.
  EXPECT_FALSE(store()->isUserExist("frank"));
}

// ---- the chooser page ----

TEST_F(SignonDialogTest, AutomaticOrganisationEntersByItself) {
  // The fourth argument true turns on automatic organisation choice, so entering happens without
  // the chooser being used.
  mgr()->initUISetting("", "Kelmora", "", true, false);
  // The answer has no current company, so the automatic choice must pick from the memberships.
  setMember("kim", memberAnswer("uid-kim", "Kim", "", "",
                                {{"RX000000", "Root", 1}, {"C2", "Company 2", 1}}));
  acceptOrgChoice();
  CLoginWidget* dialog = open();
  QSignalSpy entered(mgr(), &CSignonMgr::reqLogin);
  QSignalSpy dialogEntered(dialog, &CLoginWidget::reqLogin);
  login("kim", "pw");
  ASSERT_TRUE(
      waitFor([&] { return dialog->result() == QDialog::Accepted && !dialog->isVisible(); }));
  EXPECT_EQ(dialogEntered.count(), 1);
  const auto requests = control().Requests<authserver::setCurrentOrgReq>(kSetOrg);
  ASSERT_EQ(requests.size(), 1u);
  // The choice falls on C2 and not on RX000000, which comes first in the list.
  EXPECT_EQ(requests[0].currentorg(), "C2");
  EXPECT_EQ(store()->loadUser("kim").cur_org, "C2");
}

// Automatic choice with no memberships shows two boxes in this order and then leaves the user on
// the chooser page.
TEST_F(SignonDialogTest, AutomaticChoiceWithoutOrganisationShows38Then36) {
  mgr()->initUISetting("", "Kelmora", "", true, false);
  setMember("lee", memberAnswer("uid-lee", "Lee", "", "", {}));
  CLoginWidget* dialog = open();
  ModalSequence boxes({pressOk, pressOk});
  login("lee", "pw");
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, (QStringList{"当前用户无任何行政组织！", "请选择组织登录！"}));
  EXPECT_TRUE(onChooserPage());
  EXPECT_EQ(child<CBasicButton>(dialog, "orgButton")->getText(), "选择组织");
  EXPECT_NE(dialog->result(), QDialog::Accepted);
  // No set-organisation call is made when there is nothing to choose.
  EXPECT_EQ(calls(kSetOrg), 0u);
}

TEST_F(SignonDialogTest, ApplianceChoiceOnAnEmptyListShows37) {
  // The fifth argument true turns on appliance choice, which makes the appliance button visible on
  // the chooser page.
  mgr()->initUISetting("", "Kelmora", "", false, true);
  setPlainMember("mia");
  CLoginWidget* dialog = open();
  login("mia", "pw");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  auto* halvo = child<CBasicButton>(dialog, "halvoButton");
  EXPECT_TRUE(halvo->isVisible());
  EXPECT_EQ(halvo->getText(), "选择工作集群");

  // The appliance popup shows an empty grid.
  int items = -1;
  ModalSequence popup({[&](QWidget* w) {
    auto* set = qobject_cast<COrgSetWidget*>(w);
    // No appliance data was set, so the popup's grid is expected to be empty.
    if (set) items = set->grid()->buttons().size();
    w->close();
  }});
  clickLater(dialog, "halvoButton");
  ASSERT_TRUE(finished(popup));
  EXPECT_EQ(items, 0);
  // Closing the popup clears the dialog's pointer to it.
  EXPECT_EQ(dialog->halvoPopup(), nullptr);

  ModalSequence boxes({pressOk});
  // Enter goes through clickLater because a missing appliance opens a box.
  clickLater(dialog, "enterButton");
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, QStringList{"请选择工作集群！"});
  EXPECT_NE(dialog->result(), QDialog::Accepted);
}

TEST_F(SignonDialogTest, PickingOrganisationAndAppliance) {
  mgr()->initUISetting("", "Kelmora", "", false, true);
  QMap<QString, QList<HalvoInfo>> halvos;
  // The appliance lists are keyed by organisation id, with one cluster each, so the list offered
  // follows the chosen organisation.
  halvos["C1"] = {HalvoInfo{DvCommonName(0, "", ""), DvCommonName(-1, "Cluster 1", "H1")}};
  halvos["C2"] = {HalvoInfo{DvCommonName(0, "", ""), DvCommonName(-1, "Cluster 2", "H2")}};
  mgr()->setHalvoData(halvos);
  setPlainMember("nina");
  acceptOrgChoice();
  // The appliance last entered in the preselected organisation comes back.
  store()->saveUser("nina", "", 0, true, "", "C1", "H1");
  CLoginWidget* dialog = open();
  login("nina", "pw");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  auto* org = child<CBasicButton>(dialog, "orgButton");
  auto* halvo = child<CBasicButton>(dialog, "halvoButton");
  EXPECT_EQ(halvo->getText(), "Cluster 1");
  EXPECT_EQ(halvo->getUserData(), "H1");

  // Picks an item of the popup that comes up by its id.
  auto pick = [](const QString& id) {
    // The step presses the button whose user data is the wanted id. The popup reacts to the press
    // alone, with no release.
    return [id](QWidget* w) {
      auto* set = qobject_cast<COrgSetWidget*>(w);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(set->currentId().isEmpty(), false);  // the current item is preselected
      for (CBasicButton* b : set->grid()->buttons())
        if (b->getUserData() == id) QTest::mousePress(b, Qt::LeftButton);
    };
  };
  // The same organisation again: nothing changes.
  ModalSequence same({pick("C1")});
  clickLater(dialog, "orgButton");
  ASSERT_TRUE(finished(same));
  EXPECT_EQ(halvo->getUserData(), "H1");
  // Another one: the appliance is reset.
  ModalSequence other({pick("C2")});
  clickLater(dialog, "orgButton");
  ASSERT_TRUE(finished(other));
  EXPECT_EQ(org->getText(), "Company 2");
  EXPECT_EQ(org->getUserData(), "C2");
  EXPECT_EQ(halvo->getText(), "选择工作集群");
  EXPECT_TRUE(halvo->getUserData().isEmpty());
  EXPECT_EQ(dialog->orgPopup(), nullptr);

  // The appliance popup offers the new organisation's list. It starts with
  // nothing selected (no current appliance), so it waits for the click.
  ModalSequence cluster({[](QWidget* w) {
    auto* set = qobject_cast<COrgSetWidget*>(w);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->grid()->buttons().size(), 1);
    QTest::mousePress(set->grid()->buttons()[0], Qt::LeftButton);
  }});
  clickLater(dialog, "halvoButton");
  ASSERT_TRUE(finished(cluster));
  EXPECT_EQ(halvo->getText(), "Cluster 2");

  // Enter is accepted with both choices made. The manager's current appliance and the stored
  // record both take the new pair.
  click(dialog, "enterButton");
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(mgr()->getCurrHalvo().halvo.id, "H2");
  const LoginRecord record = store()->loadUser("nina");
  EXPECT_EQ(record.cur_org, "C2");
  EXPECT_EQ(record.cur_halvo, "H2");
  // The manager is a single instance, so its appliance data is cleared for the tests that follow.
  mgr()->setHalvoData({});
}

TEST_F(SignonDialogTest, RefusedOrganisationShowsTheServerTextAndEntersAnyway) {
  setPlainMember("olga");
  authserver::setCurrentOrgRsp refusal;
  // Result 3 with a server text makes the hub refuse the organisation choice.
  refusal.set_result(3);
  refusal.set_errormessage("组织已停用");
  ASSERT_GE(control().Respond(kSetOrg, refusal), 0);
  CLoginWidget* dialog = open();
  login("olga", "pw");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
  ModalSequence boxes({pressOk});
  clickLater(dialog, "enterButton");
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, QStringList{"服务器异常！(Error: 组织已停用)"});
  // A refused organisation still ends in acceptance after the box. The stored organisation is C1.
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(store()->loadUser("olga").cur_org, "C1");
}

TEST_F(SignonDialogTest, ManagerRunsOneDialogAndItsLogoutTurnsItBack) {
  setPlainMember("paul");
  acceptOrgChoice();
  QSignalSpy entered(mgr(), &CSignonMgr::reqLogin);
  QSignalSpy loggedOut(mgr(), &CSignonMgr::reqLogout);
  QSignalSpy logout1(mgr(), &CSignonMgr::reqLogout1);
  // execLoginWidget runs the dialog modally, so the step runs inside it. Login and enter are plain
  // clicks because neither opens a box here.
  ModalSequence first({[](QWidget* dialog) {
    setText(dialog, "userEdit", "paul");
    setText(dialog, "passwordEdit", "pw");
    click(dialog, "loginButton");
    click(dialog, "enterButton");
  }});
  EXPECT_EQ(mgr()->execLoginWidget(), 1);
  ASSERT_TRUE(first.done());
  // The manager keeps the dialog after exec, and the second exec shows that same one.
  CLoginWidget* dialog = mgr()->loginWidget();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(entered.count(), 1);
  EXPECT_TRUE(mgr()->isUserLogin());

  // The same dialog again, still on its chooser page: log out, then close.
  bool wasChooser = false;
  bool backToLogin = false;
  ModalSequence second({[&](QWidget* shown) {
    EXPECT_EQ(shown, dialog);
    wasChooser = dialog->chooserPage() && dialog->chooserPage()->isVisible();
    // Logging out from the chooser turns the same dialog back to its login page.
    click(shown, "logoutButton");
    backToLogin =
        child<QWidget>(shown, "loginPage")->isVisible() && !dialog->chooserPage()->isVisible();
    click(shown, "closeButton");
  }});
  EXPECT_EQ(mgr()->execLoginWidget(), 0);
  EXPECT_EQ(mgr()->loginWidget(), dialog);
  EXPECT_TRUE(wasChooser);
  EXPECT_TRUE(backToLogin);
  // The logout emits reqLogout and reqLogout1 once each.
  EXPECT_EQ(loggedOut.count(), 1);
  EXPECT_EQ(logout1.count(), 1);
  EXPECT_FALSE(mgr()->isUserLogin());
  // The typed password is still there after the logout.
  EXPECT_EQ(child<QLineEdit>(dialog, "passwordEdit")->text(), "pw");
}

// ---- links and the account dialogs ----

TEST_F(SignonDialogTest, FeatureBitsOfTheLinks) {
  // With flags 9 the register link shows and the reset link does not. Activating register shows a
  // box instead of opening the form.
  mgr()->setElementFlag(1 | 8);
  CLoginWidget* dialog = open();
  EXPECT_TRUE(child<QWidget>(dialog, "registerLink")->isVisible());
  EXPECT_FALSE(child<QWidget>(dialog, "resetLink")->isVisible());
  ModalSequence boxes({pressOk});
  // The invoke is queued because the slot opens a modal box, which must not block the test before
  // its sequence waits.
  QMetaObject::invokeMethod(child<QWidget>(dialog, "registerLink"), "linkActivated",
                            Qt::QueuedConnection, Q_ARG(QString, "reg"));
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, QStringList{"该版本未开放权限"});
  EXPECT_EQ(dialog->findChild<QWidget*>("registerWidget"), nullptr);

  // Bits 3: both links open their dialogs, modeless, in full size.
  mgr()->setElementFlag(3);
  dialog = open();
  QSignalSpy regist(mgr(), &CSignonMgr::reqRegistRequest);
  // Direct invokes are used because these forms open modeless and return at once.
  QMetaObject::invokeMethod(child<QWidget>(dialog, "registerLink"), "linkActivated",
                            Q_ARG(QString, "reg"));
  QMetaObject::invokeMethod(child<QWidget>(dialog, "resetLink"), "linkActivated",
                            Q_ARG(QString, "reset"));
  auto* reg = child<QWidget>(dialog, "registerWidget");
  auto* reset = child<QWidget>(dialog, "resetWidget");
  ASSERT_TRUE(reg && reset);
  EXPECT_TRUE(reg->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(reg->size(), QSize(379, 350));
  EXPECT_EQ(reset->size(), QSize(379, 350));
  // reqRegistRequest is emitted once per opened form, with true as its first argument.
  ASSERT_EQ(regist.count(), 2);
  EXPECT_TRUE(regist.at(0).at(0).toBool());

  // Bit 4: the short forms at 379 x 300.
  mgr()->setElementFlag(7);
  QMetaObject::invokeMethod(child<QWidget>(dialog, "registerLink"), "linkActivated",
                            Q_ARG(QString, "reg"));
  // The register form opened under flags 3 is still a child of the dialog, so there are two with
  // this name.
  const auto regs = dialog->findChildren<QWidget*>("registerWidget");
  EXPECT_EQ(regs.size(), 2);
  EXPECT_EQ(regs.last()->size(), QSize(379, 300));
}

class AccountDialogTest : public SignonDialogTest {
 protected:
  // Opens the register (or reset) dialog from a new login dialog.
  QWidget* openAccountDialog(const char* link, const char* name) {
    CLoginWidget* dialog = open();
    QMetaObject::invokeMethod(child<QWidget>(dialog, link), "linkActivated", Q_ARG(QString, "x"));
    // The last match is the newest form, since earlier ones may remain as children.
    const auto all = dialog->findChildren<QWidget*>(QString::fromLatin1(name));
    return all.isEmpty() ? nullptr : all.last();
  }

  // Presses the form's submit button and returns the text of the one box.
  QString submit(QWidget* form, const char* button) {
    ModalSequence boxes({pressOk});
    clickLater(form, button);
    EXPECT_TRUE(finished(boxes));
    // Gives the first box's text, or an empty string when no box appeared.
    return boxes.texts.value(0);
  }

  void requestCode(QWidget* form, const std::string& phone) {
    setText(form, "phoneEdit", QString::fromStdString(phone));
    click(form, "codeButton");
    // The button is disabled only when a valid phone number was accepted and the countdown
    // started.
    EXPECT_FALSE(child<QWidget>(form, "codeButton")->isEnabled());
  }
};

TEST_F(AccountDialogTest, InvalidPhoneNumbersOnlyShowATip) {
  QPointer<QWidget> reg = openAccountDialog("registerLink", "registerWidget");
  ASSERT_TRUE(reg);
  // Ten digits, twelve digits, a letter, a space and full-width digits: each is refused with a
  // tooltip only.
  for (const char* phone :
       {"1380000000", "138000000001", "1380000000a", "138 0000000", "１３８00000000"}) {
    SCOPED_TRACE(phone);
    QToolTip::hideText();
    setText(reg, "phoneEdit", QString::fromUtf8(phone));
    click(reg, "codeButton");
    EXPECT_TRUE(waitFor([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), "手机号不合法");
    EXPECT_TRUE(child<QWidget>(reg, "codeButton")->isEnabled());
  }
  EXPECT_EQ(calls(kSendCode), 0u);
  QToolTip::hideText();
  requestCode(reg, "13800000000");
  EXPECT_EQ(calls(kSendCode), 1u);
}

TEST_F(AccountDialogTest, FullRegistrationWithCodesJudgedByTheService) {
  const std::string phone = "13700000001";
  QPointer<QWidget> reg = openAccountDialog("registerLink", "registerWidget");
  ASSERT_TRUE(reg);
  EXPECT_EQ(child<QLineEdit>(reg, "passwordEdit")->echoMode(), QLineEdit::Password);
  // The full form accepts an empty user name. The short form refuses it (see ShortRegistration).
  setText(reg, "userEdit", "");  // the user name may stay empty
  setText(reg, "phoneEdit", QString::fromStdString(phone));
  setText(reg, "passwordEdit", "pw-new");
  setText(reg, "repeatEdit", "pw-other");
  setText(reg, "codeEdit", "000000");
  // The password mismatch is reported before the code is looked at.
  EXPECT_EQ(submit(reg, "registerButton"), "两次密码输入不一致！");
  setText(reg, "repeatEdit", "pw-new");
  // No code was sent for this form: refused before any call.
  EXPECT_EQ(submit(reg, "registerButton"), "验证码不正确");
  setText(reg, "codeEdit", "");
  EXPECT_EQ(submit(reg, "registerButton"), "信息不完善");
  EXPECT_EQ(calls(kRegister), 0u);

  requestCode(reg, phone);
  const std::string code = permit().lastCode(phone);
  ASSERT_EQ(code.size(), 6u);
  // The code is a wrong one that is guaranteed to differ: 111111 unless the issued code is 111111,
  // then 222222.
  setText(reg, "codeEdit", code == "111111" ? "222222" : "111111");
  EXPECT_EQ(submit(reg, "registerButton"), "验证码不正确");
  // Once a code was requested, a wrong one is sent and refused by the service, not by the form.
  EXPECT_EQ(calls(kRegister), 1u);
  ASSERT_TRUE(reg);
  setText(reg, "codeEdit", QString::fromStdString(code));
  EXPECT_EQ(submit(reg, "registerButton"), "用户注册成功");
  // A successful registration closes the form and deletes it, which empties the QPointer.
  EXPECT_TRUE(waitFor([&] { return reg.isNull(); }));  // closed and gone
  const auto account = permit().account(phone);
  ASSERT_TRUE(account.found());
  EXPECT_EQ(account.channel(), "chan-test");
  EXPECT_EQ(account.phone(), phone);

  // The new account logs in; the login dialog kept its fields.
  EXPECT_TRUE(child<QLineEdit>(dialog_.get(), "userEdit")->text().isEmpty());
  setPlainMember(phone);
  login(QString::fromStdString(phone), "pw-new");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));

  // The same phone again: "taken".
  mgr()->userLogout();
  QPointer<QWidget> again = openAccountDialog("registerLink", "registerWidget");
  requestCode(again, phone);
  setText(again, "codeEdit", QString::fromStdString(permit().lastCode(phone)));
  setText(again, "passwordEdit", "x");
  setText(again, "repeatEdit", "x");
  // The second registration passes the code step and is refused by the service because the phone
  // is taken. The form stays open.
  EXPECT_EQ(submit(again, "registerButton"), "该手机号已经注册");
  EXPECT_TRUE(again);
}

TEST_F(AccountDialogTest, ShortRegistrationNeedsNoCode) {
  mgr()->setElementFlag(7);
  QPointer<QWidget> reg = openAccountDialog("registerLink", "registerWidget");
  ASSERT_TRUE(reg);
  // In the short form there is no code field or code button, and the phone edit takes a login
  // name.
  EXPECT_FALSE(child<QWidget>(reg, "codeEdit")->isVisible());
  EXPECT_FALSE(child<QWidget>(reg, "codeButton")->isVisible());
  EXPECT_EQ(child<QLineEdit>(reg, "phoneEdit")->placeholderText(), "登录名（建议：手机号）");
  setText(reg, "phoneEdit", "quinn");
  setText(reg, "passwordEdit", "pw-q");
  setText(reg, "repeatEdit", "pw-q");
  // Here, unlike the full form, an empty user name is refused.
  EXPECT_EQ(submit(reg, "registerButton"), "信息不完善！");  // no user name
  setText(reg, "userEdit", "Quinn");
  setText(reg, "repeatEdit", "pw-x");
  EXPECT_EQ(submit(reg, "registerButton"), "两次密码输入不一致！");
  setText(reg, "repeatEdit", "pw-q");
  EXPECT_EQ(submit(reg, "registerButton"), "用户注册成功");
  EXPECT_TRUE(waitFor([&] { return reg.isNull(); }));
  EXPECT_EQ(permit().account("quinn").user_name(), "Quinn");

  QPointer<QWidget> again = openAccountDialog("registerLink", "registerWidget");
  setText(again, "phoneEdit", "quinn");
  setText(again, "userEdit", "Q2");
  setText(again, "passwordEdit", "p");
  setText(again, "repeatEdit", "p");
  EXPECT_EQ(submit(again, "registerButton"), "该登录名已经注册");
  // Two calls: the successful registration and the refused one. The earlier refusals were made by
  // the form itself.
  EXPECT_EQ(calls(kRegisterByName), 2u);
}

TEST_F(AccountDialogTest, RefusedCodeRequestShowsItsTextAndTheErrorState) {
  permit::PermitRsp busy;
  busy.set_result(1);
  busy.set_error_message("短信通道繁忙");
  // Every code request is now answered with result 1 and a service text.
  ASSERT_GE(control().Respond(kSendCode, busy), 0);
  // Register shows its own text, reset the service's.
  QPointer<QWidget> reg = openAccountDialog("registerLink", "registerWidget");
  ModalSequence boxes({pressOk});
  setText(reg, "phoneEdit", "13500000001");
  clickLater(reg, "codeButton");
  ASSERT_TRUE(finished(boxes));
  // The register form shows its own fixed text, not the service's.
  EXPECT_EQ(boxes.texts, QStringList{"服务器异常"});
  // After a failure the code button shows its error text and stays enabled for a retry.
  EXPECT_EQ(child<QPushButton>(reg, "codeButton")->text(), "错误，请重试");
  EXPECT_TRUE(child<QWidget>(reg, "codeButton")->isEnabled());

  QPointer<QWidget> reset = openAccountDialog("resetLink", "resetWidget");
  ModalSequence more({pressOk});
  setText(reset, "phoneEdit", "13500000001");
  clickLater(reset, "codeButton");
  ASSERT_TRUE(finished(more));
  // The reset form shows the service's text instead.
  EXPECT_EQ(more.texts, QStringList{"短信通道繁忙"});
  EXPECT_EQ(child<QPushButton>(reset, "codeButton")->text(), "错误，请重试");
}

TEST_F(AccountDialogTest, FullResetWithCodesJudgedByTheService) {
  const std::string phone = "13600000001";
  // The account's login name and phone are both the phone number, so the code request and the
  // later login both use it.
  ASSERT_TRUE(permit().addAccount(phone, "old-pw", phone));
  QPointer<QWidget> reset = openAccountDialog("resetLink", "resetWidget");
  ASSERT_TRUE(reset);
  // The old password plays no part here.
  EXPECT_FALSE(child<QWidget>(reset, "oldPasswordEdit")->isVisible());
  setText(reset, "phoneEdit", QString::fromStdString(phone));
  setText(reset, "codeEdit", "123456");
  setText(reset, "newPasswordEdit", "new-pw");
  setText(reset, "repeatEdit", "new-px");
  EXPECT_EQ(submit(reset, "resetButton"), "两次密码输入不一致！");
  setText(reset, "repeatEdit", "new-pw");
  EXPECT_EQ(submit(reset, "resetButton"), "验证码不正确");
  EXPECT_EQ(calls(kResetByCode), 0u);

  requestCode(reset, phone);
  const std::string code = permit().lastCode(phone);
  setText(reset, "codeEdit", code == "111111" ? "222222" : "111111");
  EXPECT_EQ(submit(reset, "resetButton"), "验证码不正确");  // the service's text
  ASSERT_TRUE(reset);
  setText(reset, "codeEdit", QString::fromStdString(code));
  EXPECT_EQ(submit(reset, "resetButton"), "密码重置成功");
  EXPECT_TRUE(waitFor([&] { return reset.isNull(); }));

  // The hub takes the new password and refuses the old one.
  setPlainMember(phone);
  ModalSequence boxes({pressOk});
  // After the reset the hub refuses the old password and accepts the new one.
  login(QString::fromStdString(phone), "old-pw");
  ASSERT_TRUE(finished(boxes));
  EXPECT_EQ(boxes.texts, QStringList{"密码错误"});
  login(QString::fromStdString(phone), "new-pw");
  ASSERT_TRUE(waitFor([&] { return onChooserPage(); }));
}

TEST_F(AccountDialogTest, ShortResetTellsEachResult) {
  mgr()->setElementFlag(7);
  ASSERT_TRUE(permit().addAccount("rita", "old-pw", ""));
  QPointer<QWidget> reset = openAccountDialog("resetLink", "resetWidget");
  ASSERT_TRUE(reset);
  // Under flags 7 the reset form uses the short size, with an old-password field and no code
  // field.
  EXPECT_EQ(reset->size(), QSize(379, 300));
  EXPECT_FALSE(child<QWidget>(reset, "codeEdit")->isVisible());
  auto* old = child<QLineEdit>(reset, "oldPasswordEdit");
  EXPECT_TRUE(old->isVisible());
  EXPECT_EQ(old->echoMode(), QLineEdit::Password);  // hides what is typed
  EXPECT_EQ(child<QLineEdit>(reset, "phoneEdit")->placeholderText(), "请输入登录名！");

  setText(reset, "phoneEdit", "rita");
  setText(reset, "newPasswordEdit", "new-pw");
  setText(reset, "repeatEdit", "new-pw");
  // Without the old password the form is incomplete before any call is made.
  EXPECT_EQ(submit(reset, "resetButton"), "信息不完善！");  // the old password is needed
  setText(reset, "oldPasswordEdit", "wrong");
  EXPECT_EQ(submit(reset, "resetButton"), "原始密码错误！");
  setText(reset, "phoneEdit", "nobody");
  // An unknown login name gets its own text, distinct from a wrong old password.
  EXPECT_EQ(submit(reset, "resetButton"), "登录名不存在！");
  for (int result : {7, -1}) {
    permit::PermitRsp odd;
    odd.set_result(result);
    // Each pass sets the change-password answer to an unlisted result. Both 7 and -1 are expected
    // to give the unknown-error text.
    const int rule = control().Respond(kChangePassword, odd, {}, 1);
    ASSERT_GE(rule, 0);
    EXPECT_EQ(submit(reset, "resetButton"), "未知错误！");
  }
  setText(reset, "phoneEdit", "rita");
  setText(reset, "oldPasswordEdit", "old-pw");
  // The last submit succeeds, so the answers set in the loop no longer apply to it.
  EXPECT_EQ(submit(reset, "resetButton"), "密码重置成功！");
  EXPECT_TRUE(waitFor([&] { return reset.isNull(); }));
}

}  // namespace
