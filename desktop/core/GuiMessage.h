// Message boxes that any thread may raise: the box is always shown by the GUI
// thread, at once when called there, else queued to it while the caller goes
// on.
#pragma once

#include <QString>

namespace desk {

// A modal box without owner, one OK button "确定", no icon; closing it
// never ends the program.
void showMessageBox(const QString& title, const QString& text);

}  // namespace desk
