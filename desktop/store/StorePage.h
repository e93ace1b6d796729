// StorePage: the apps page (mode 0) or the solutions page (mode 1) of the
// main window's stack: one MainScene shown through a MenuView and a
// MainView side by side. The page loads at its first show, and again after
// a work-site switch.
//
// Threads: GUI thread only.
#pragma once

#include "core/StackPage.h"

namespace desk {

class MainScene;
class MainView;
class MenuView;

class StorePage : public StackPage {
  Q_OBJECT
 public:
  explicit StorePage(int mode, QWidget* parent = nullptr);
  ~StorePage() override;

  void searchText(const QString& text) override;
  void markNotLoaded() override;
  void loadNow() override;

  MainScene* scene() const { return m_scene; }
  MenuView* menuView() const { return m_menuView; }
  MainView* mainView() const { return m_mainView; }

 private:
  MainScene* m_scene;
  MenuView* m_menuView;
  MainView* m_mainView;
};

}  // namespace desk
