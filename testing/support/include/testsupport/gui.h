// Helpers of the GUI tests (GoogleTest with QTest's event functions, under
// QT_QPA_PLATFORM=offscreen or on Xvfb): a QApplication for the whole run
// (src/gui_main.cpp, in the target testsupport::gui), mouse events with
// chosen buttons and global points, waiting on a condition in real time,
// and a helper that answers the next modal dialog so that no test hangs on
// a box.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QPoint>
#include <QPointer>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "testsupport/wait.h"

namespace testsupport::gui {

// Runs the event loop until `done` holds or `timeoutMs` passes; returns the
// last value of `done`.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = kEventWaitMs) {
  return testsupport::PollUntil(done, timeoutMs, [] { QTest::qWait(10); });
}

// Sends a mouse event to `widget` through the application (so that ignored
// events travel to the parents) at the local point `local`.
inline void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& local,
                      Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, local, widget->mapToGlobal(local), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// The same at the global point `global`.
inline void sendMouseGlobal(QWidget* widget, QEvent::Type type, const QPoint& global,
                            Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, widget->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

inline void press(QWidget* w, const QPoint& p, Qt::MouseButton b = Qt::LeftButton) {
  sendMouse(w, QEvent::MouseButtonPress, p, b, b);
}
inline void release(QWidget* w, const QPoint& p, Qt::MouseButton b = Qt::LeftButton) {
  sendMouse(w, QEvent::MouseButtonRelease, p, b, Qt::NoButton);
}
inline void doubleClick(QWidget* w, const QPoint& p, Qt::MouseButton b = Qt::LeftButton) {
  // What a window system delivers: press, release, double click, release.
  press(w, p, b);
  release(w, p, b);
  sendMouse(w, QEvent::MouseButtonDblClick, p, b, b);
  release(w, p, b);
}
inline void hoverEnter(QWidget* w) {
  QEvent event(QEvent::Enter);
  QApplication::sendEvent(w, &event);
}
inline void hoverLeave(QWidget* w) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(w, &event);
}

// Clicks a radio button on its indicator, the part of a button without text
// that takes the click.
inline void clickRadio(QRadioButton* radio) {
  QStyleOptionButton option;
  option.initFrom(radio);
  const QRect indicator =
      radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
  QTest::mouseClick(radio, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Answers the next modal dialog: once one is active, runs `answer` on it
// (which should close it). A dialog still open after `timeoutMs` is
// rejected, so a test never hangs; `timedOut()` then tells.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<void(QWidget*)> answer, int timeoutMs = kEventWaitMs)
      : m_answer(std::move(answer)), m_timeoutMs(timeoutMs) {
    m_poll.setInterval(20);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
    m_poll.start();
    m_clock.start();
  }

  bool answered() const { return m_answered; }
  bool timedOut() const { return m_timedOut; }
  // What the answer saw (for checks after exec() returns).
  QString seenTitle;
  QString seenText;

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && !m_answered) {
      m_answered = true;
      m_answer(modal);
    }
    if (m_clock.elapsed() > m_timeoutMs) {
      m_timedOut = true;
      if (QWidget* w = QApplication::activeModalWidget()) w->close();
      m_poll.stop();
    }
    if (m_answered && !QApplication::activeModalWidget()) m_poll.stop();
  }

  std::function<void(QWidget*)> m_answer;
  int m_timeoutMs;
  QTimer m_poll;
  QElapsedTimer m_clock;
  bool m_answered = false;
  bool m_timedOut = false;
};

// A widget rendered to an image (with its children).
inline QImage render(QWidget* widget) {
  return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace testsupport::gui
