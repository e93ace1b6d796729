#include "store/StorePage.h"

#include <QHBoxLayout>

#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/MenuView.h"

namespace desk {

StorePage::StorePage(int mode, QWidget* parent) : StackPage(parent), m_scene(new MainScene) {
  // The menu view is the scene's first view, the main view its second.
  m_menuView = new MenuView(m_scene);
  m_mainView = new MainView(m_scene, mode);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(m_menuView);
  row->addWidget(m_mainView);
}

StorePage::~StorePage() {
  // The views go before the scene they show.
  delete m_mainView;
  delete m_menuView;
  delete m_scene;
}

void StorePage::searchText(const QString& text) { m_mainView->searchApps(text); }

void StorePage::markNotLoaded() { m_mainView->markNotLoaded(); }

void StorePage::loadNow() { m_mainView->loadContent(); }

}  // namespace desk
