// A page of the main window's stack (my desktop, store, solutions, discover,
// forum): what the main window asks of each page. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

namespace desk {

class StackPage : public QWidget {
  Q_OBJECT
 public:
  explicit StackPage(QWidget* parent = nullptr) : QWidget(parent) {}

  // The search field's text while this page shows: the my-desktop page
  // filters its items, a store page searches its items.
  virtual void searchText(const QString& text) {}
  // After a work-site switch: the page's content belongs to the old site and
  // is loaded again the next time the page shows.
  virtual void markNotLoaded() {}
  // Loads the page's content now (the page showing during a site switch).
  virtual void loadNow() {}
};

// The stand-in for a page whose content is not built yet: the page's name on
// an empty ground.
class PendingPage : public StackPage {
  Q_OBJECT
 public:
  PendingPage(const QString& name, QWidget* parent = nullptr);
};

}  // namespace desk
