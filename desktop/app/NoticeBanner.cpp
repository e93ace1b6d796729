#include "app/NoticeBanner.h"

#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "dvcommon/LocalCodePage.h"
#include "service/AppStoreService.h"

namespace desk {
namespace {

// Scroll ticks of all banners; the notices are fetched at tick 0 and every
// 1200 ticks after (a minute of scrolling at 50 ms).
int g_ticks = 0;
const int kTicksPerQuery = 1200;
const int kScrollMs = 50;

// Notice queries under way.
std::mutex g_queriesMutex;
std::condition_variable g_queriesDone;
int g_queries = 0;

}  // namespace

bool waitForNoticeQueries(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_queriesMutex);
  return g_queriesDone.wait_for(lock, limit, [] { return g_queries == 0; });
}

AdBroad::AdBroad(QWidget* parent)
    : QWidget(parent), m_timer(new dvcommon::ClockTimer), m_link(std::make_shared<Link>()) {
  m_link->banner = this;
  QFont boardFont = font();
  boardFont.setPixelSize(16);
  setFont(boardFont);
  setText(QStringLiteral("欢迎使用rodedad."));
  m_timer->setInterval(kScrollMs);
  connect(m_timer.get(), &dvcommon::ClockTimer::timeout, this, &AdBroad::scroll_st);
  m_timer->start();
}

AdBroad::~AdBroad() {
  std::lock_guard<std::mutex> lock(m_link->mutex);
  m_link->banner = nullptr;
}

int AdBroad::tickCount() { return g_ticks; }

void AdBroad::setText(const QString& text) {
  if (text.isEmpty() || text == m_text) return;
  m_text = text;
  m_textWidth = fontMetrics().horizontalAdvance(m_text) + 10;
  m_firstX = 0;
  m_secondX = std::max(m_textWidth, width());
}

void AdBroad::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_firstX = 0;
  m_secondX = std::max(m_textWidth, width());
}

void AdBroad::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(QColor(61, 61, 61, 255));
  painter.drawText(QRect(m_firstX, 0, m_textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
  painter.drawText(QRect(m_secondX, 0, m_textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

void AdBroad::scroll_st() {
  if (m_state == 0) return;
  --m_firstX;
  --m_secondX;
  const int span = std::max(m_textWidth, width());
  if (m_firstX < -m_textWidth) m_firstX = m_secondX + span;
  if (m_secondX < -m_textWidth) m_secondX = m_firstX + span;
  update();
  if (g_ticks % kTicksPerQuery == 0) startNoticeThread();
  ++g_ticks;
}

void AdBroad::showEx_st() {
  m_state = (m_state + 1) % 2;
  if (m_state == 0) {
    m_timer->stop();
  } else {
    m_timer->start();
  }
}

void AdBroad::startNoticeThread() {
  std::shared_ptr<Link> link = m_link;
  {
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    ++g_queries;
  }
  std::thread([link] {
    const QString notices = dvcommon::fromLocal(AppStoreService::instance().getNotification());
    {
      std::lock_guard<std::mutex> lock(link->mutex);
      if (AdBroad* banner = link->banner) {
        // The banner's fields change only on the GUI thread.
        QMetaObject::invokeMethod(banner, [banner, notices] { banner->setText(notices); }, Qt::QueuedConnection);
      }
    }
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    --g_queries;
    g_queriesDone.notify_all();
  }).detach();
}

TBroadcastLabel::TBroadcastLabel() : m_remind(new QToolButton(this)), m_board(nullptr) {
  m_remind->setStyleSheet(QStringLiteral("border:0px"));
  m_remind->setIcon(QIcon(QStringLiteral(":/Resources/remind.png")));
  m_remind->setFixedSize(16, 16);
  m_board = new AdBroad(this);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(m_remind);
  layout->addSpacing(20);
  layout->addWidget(m_board, 10);
  setFixedHeight(40);
  connect(m_remind, &QToolButton::clicked, m_board, &AdBroad::showEx_st);
}

}  // namespace desk
