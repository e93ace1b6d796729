#include "core/StackPage.h"

#include <QLabel>
#include <QVBoxLayout>

namespace desk {

PendingPage::PendingPage(const QString& name, QWidget* parent) : StackPage(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(name, this);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: rgb(160, 170, 185); font-size: 22px;"));
  layout->addWidget(label);
}

}  // namespace desk
