/*
 * Builds the player window at fixed, scaled positions and keeps it a view over PlayController.
 * Each button click, a seek slider release, and volume slider releases or page steps call a
 * PlayController method. Refresh copies the controller's display back into labels, sliders, icons
 * and tooltips. Controls with an id live in controls_, which control() looks up and which all get
 * the key filter. Icons are rendered from SVG resources once per name and size and cached. Place
 * pins the framed window to the bottom-right corner of the primary screen's work area.
 */
#include "widgets/player_dialog.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyleOptionSlider>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>

// The icons live in a static library: their resource must be registered
// by name, outside any namespace.
static void InitPlayerIcons() {
  Q_INIT_RESOURCE(player_icons);
}

namespace kv {
namespace {

// Font cell height of the window's texts at scale 1.
constexpr int kFontCell = 18;

QIcon SvgIcon(const char* name, int size) {
  // Each icon gets a 1x and a 2x pixmap of the same logical size, so screens with device pixel
  // ratio 2 use the sharper one; the SVG is drawn to fill the whole pixmap.
  QSvgRenderer svg(QString(":/player/") + name);
  QIcon icon;
  for (int factor : {1, 2}) {
    QPixmap pm(size * factor, size * factor);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    svg.render(&p);
    p.end();
    pm.setDevicePixelRatio(factor);
    icon.addPixmap(pm);
  }
  return icon;
}

const char* IconName(PlayImage image) {
  switch (image) {
    case PlayImage::kPlay:
      return "play.svg";
    case PlayImage::kPause:
      return "pause.svg";
    case PlayImage::kRotate:
      return "rotate.svg";
  }
  // Reached only for a value outside the listed enumerators, in both IconName overloads.
  return "play.svg";
}

const char* IconName(PlayMode mode) {
  switch (mode) {
    case PlayMode::kSingle:
      return "single_play.svg";
    case PlayMode::kSingleCycle:
      return "single_cycle.svg";
    case PlayMode::kDirectoryCycle:
      return "directory_cycle.svg";
  }
  return "single_play.svg";
}

void ApplySlider(QSlider* s, const SliderState& st) {
  // Blocking signals keeps programmatic range and value changes from reaching the connected
  // handlers as if the user had moved the slider.
  QSignalBlocker block(s);
  s->setEnabled(st.enabled);
  s->setRange(st.min, st.max);
  // A thumb being dragged stays under the mouse.
  if (!s->isSliderDown()) s->setValue(st.value);
}

// Sets a button's icon only when it changes (no repaint every second).
void SetIcon(QToolButton* b, const QIcon& icon) {
  // Icon hands out the cached QIcon for a name and size, so an unchanged picture keeps its cache
  // key and setIcon is skipped.
  if (b->icon().cacheKey() != icon.cacheKey()) b->setIcon(icon);
}

}  // namespace

CMySlider::CMySlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

QRect CMySlider::ChannelRect() const {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  return style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
}

void CMySlider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QSlider::mousePressEvent(e);
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  const QRect handle =
      style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
  // Only a press on the thumb starts a drag; any other left press is swallowed.
  dragging_ = handle.contains(e->position().toPoint());
  if (dragging_) return QSlider::mousePressEvent(e);  // the thumb follows the mouse
  e->accept();  // a click on the channel seeks on release, no page step
}

void CMySlider::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QSlider::mouseReleaseEvent(e);
  // The base release runs only after a drag, ending it the usual way.
  if (dragging_) QSlider::mouseReleaseEvent(e);
  dragging_ = false;
  e->accept();
  if (!rect().contains(e->position().toPoint())) return;  // released elsewhere
  const QRect channel = ChannelRect();
  // Sends x in slider coordinates together with the groove's left edge and width, after a drag as
  // well as after a channel click.
  emit releasedAt(e->position().toPoint().x(), channel.left(), channel.width());
}

CVolumeSlider::CVolumeSlider(QWidget* parent) : QSlider(Qt::Vertical, parent) {}

void CVolumeSlider::mousePressEvent(QMouseEvent* e) {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  const QRect handle =
      style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
  if (e->button() != Qt::LeftButton || handle.contains(e->position().toPoint())) {
    return QSlider::mousePressEvent(e);
  }
  e->accept();
  const QRect groove =
      style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
  // Converts the press to a value by centring the handle on the mouse within the span the handle
  // can travel, groove height minus handle height, honouring the upside-down setting.
  const int pos = e->position().toPoint().y() - groove.top() - handle.height() / 2;
  const int value = QStyle::sliderValueFromPosition(
      minimum(), maximum(), pos, groove.height() - handle.height(), opt.upsideDown);
  // Moves one page step towards the pressed value, not onto it, and does nothing when the values
  // are equal. triggerAction emits actionTriggered, which the player window forwards to the
  // controller.
  if (value > sliderPosition()) triggerAction(SliderPageStepAdd);
  if (value < sliderPosition()) triggerAction(SliderPageStepSub);
}

CPlayerDlg::CPlayerDlg(PlayController& logic, const StringTable& strings, double scale)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      logic_(logic),
      strings_(strings),
      scale_(scale > 0 ? scale : 1.0) {
  // Registers the icon resources before the first SvgIcon call below.
  InitPlayerIcons();
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_AlwaysShowToolTips);  // also while another window has the focus
  setWindowTitle(QString::fromStdString(strings_.Get("IDS_PLAYERTITLE")));
  // At scale 1.5 the fixed client size is 305 * 1.5 + 0.5 = 458 by 140 * 1.5 + 0.5, truncated to
  // 210 pixels.
  setFixedSize(Scaled(0, 0, kWidth, kHeight).size());

  // One font for every control: its cell height is 18 pixels times the scale.
  QFont font;
  font.setFamilies({"Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "DejaVu Sans"});
  font.setWeight(QFont::Normal);
  // Scale 1.25 gives 22.5 + 0.5 = 23 pixels; the loop then shrinks the pixel size until the line
  // height fits, stopping at 6.
  const int cell = static_cast<int>(kFontCell * scale_ + 0.5);
  int pixels = cell;
  font.setPixelSize(pixels);
  while (pixels > 6 && QFontMetrics(font).height() > cell) font.setPixelSize(--pixels);
  setFont(font);

  auto label = [this](int id, const QRect& box, const QString& text, Qt::Alignment align) {
    auto* l = new QLabel(text, this);
    l->setGeometry(box);
    l->setAlignment(align | Qt::AlignVCenter);
    // Id 0, as for the slash separator, is not stored, so such a label gets no key filter.
    if (id) controls_[id] = l;
    return l;
  };
  position_ = label(kPositionText, Scaled(4, 6, 66, 20), "00:00:00", Qt::AlignRight);
  label(0, Scaled(70, 6, 10, 20), "/", Qt::AlignHCenter);
  duration_ = label(kDurationText, Scaled(80, 6, 66, 20), "00:00:00", Qt::AlignLeft);
  title_ = label(kTitleText, Scaled(150, 6, 84, 20), "", Qt::AlignLeft);

  mode_ = Button(kModeButton, Scaled(238, 4, 26, 24));
  auto* speaker = new QLabel(this);
  speaker->setGeometry(Scaled(272, 4, 24, 24));
  speaker->setPixmap(
      SvgIcon("volume.svg", Scaled(0, 0, 22, 22).width()).pixmap(Scaled(0, 0, 22, 22).size()));

  seek_ = new CMySlider(this);
  seek_->setGeometry(Scaled(4, 34, 260, 26));
  seek_->setRange(0, 100);
  controls_[kSeekSlider] = seek_;
  connect(seek_, &CMySlider::releasedAt, this,
          [this](int x, int left, int width) { logic_.OnSeekClick(x, left, width); });

  volume_ = new CVolumeSlider(this);
  volume_->setGeometry(Scaled(274, 32, 20, 102));
  volume_->setRange(-100, 0);
  volume_->setInvertedAppearance(true);  // -100 (loudest) at the top
  volume_->setPageStep(5);
  volume_->setTickInterval(10);
  volume_->setTickPosition(QSlider::TicksRight);
  controls_[kVolumeSlider] = volume_;
  // A drag reports its volume once, on release, not while moving.
  connect(volume_, &QSlider::sliderReleased, this,
          [this] { logic_.OnVolumeSet(volume_->sliderPosition()); });
  // Only page steps are forwarded here, such as the one CVolumeSlider triggers for a press beside
  // the thumb; other actions are not.
  connect(volume_, &QSlider::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderPageStepAdd ||
        action == QAbstractSlider::SliderPageStepSub) {
      logic_.OnVolumeSet(volume_->sliderPosition());
    }
  });

  play_ = Button(kPlayButton, Scaled(8, 74, 50, 50));
  stop_ = Button(kStopButton, Scaled(72, 74, 50, 50));
  previous_ = Button(kPreviousButton, Scaled(136, 74, 50, 50));
  next_ = Button(kNextButton, Scaled(200, 74, 50, 50));
  stop_->setIcon(Icon("stop.svg", stop_->iconSize().width()));
  stop_->setToolTip(QString::fromStdString(strings_.Get("IDS_STOPTOOLTIP")));
  previous_->setIcon(Icon("previous.svg", previous_->iconSize().width()));
  previous_->setToolTip(QString::fromStdString(strings_.Get("IDS_PRETOOLTIP")));
  next_->setIcon(Icon("next.svg", next_->iconSize().width()));
  next_->setToolTip(QString::fromStdString(strings_.Get("IDS_NEXTTOOPTIP")));
  connect(play_, &QToolButton::clicked, this, [this] { logic_.OnPlayPause(); });
  connect(stop_, &QToolButton::clicked, this, [this] { logic_.OnStop(); });
  connect(previous_, &QToolButton::clicked, this, [this] { logic_.OnPrevious(); });
  connect(next_, &QToolButton::clicked, this, [this] { logic_.OnNext(); });
  connect(mode_, &QToolButton::clicked, this, [this] { logic_.OnCycleMode(); });

  // Runs after every control with an id exists, so each of them gets the key filter.
  for (auto& [id, w] : controls_) w->installEventFilter(this);
  // Place runs here before the window is framed, so the frame may still count as zero; ShowWindow
  // places the window again later.
  Place();
  Refresh();
}

QRect CPlayerDlg::Scaled(int x, int y, int w, int h) const {
  auto px = [this](int v) { return static_cast<int>(v * scale_ + 0.5); };
  return QRect(px(x), px(y), px(w), px(h));
}

QToolButton* CPlayerDlg::Button(int id, const QRect& box) {
  auto* b = new QToolButton(this);
  b->setGeometry(box);
  // Icons take three quarters of the smaller side, so a 50 by 50 button at scale 1 gets a 37 by 37
  // icon.
  const int icon = std::min(box.width(), box.height()) * 3 / 4;
  b->setIconSize(QSize(icon, icon));
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  controls_[id] = b;
  return b;
}

const QIcon& CPlayerDlg::Icon(const char* name, int size) {
  // The key joins name and size, as in play.svg@37. Returned references stay valid because
  // std::map never moves its elements.
  const std::string key = std::string(name) + "@" + std::to_string(size);
  auto it = icons_.find(key);
  if (it == icons_.end()) it = icons_.emplace(key, SvgIcon(name, size)).first;
  return it->second;
}

QWidget* CPlayerDlg::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void CPlayerDlg::Place() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The whole window, frame included, sits flush with the work area's
  // bottom-right corner.
  const QSize frame = frameGeometry().size() - size();
  // For a work area spanning columns 0 to 1919, a 305-pixel client and 2 pixels of frame, x is
  // 1920 - 305 - 2 = 1613, so the frame ends on the area's last column.
  move(area.right() + 1 - width() - frame.width(), area.bottom() + 1 - height() - frame.height());
}

void CPlayerDlg::ShowWindow() {
  show();
  raise();
  // The frame is known once the window manager has framed the window.
  QTimer::singleShot(0, this, [this] { Place(); });
}

void CPlayerDlg::HideWindow() {
  hide();
}

void CPlayerDlg::FocusSeekSlider() {
  seek_->setFocus();
}

void CPlayerDlg::Refresh() {
  const PlayerDisplay& d = logic_.display();
  position_->setText(QString::fromStdString(d.position_text));
  duration_->setText(QString::fromStdString(d.duration_text));
  // The tooltip holds the full title and changes only with it, while the visible text is elided to
  // the label's width on every refresh.
  if (d.title != title_text_) {
    title_text_ = d.title;
    title_->setToolTip(QString::fromStdString(d.title));
  }
  title_->setText(
      QFontMetrics(title_->font())
          .elidedText(QString::fromStdString(d.title), Qt::ElideRight, title_->width()));
  ApplySlider(seek_, d.seek);
  ApplySlider(volume_, d.volume);
  SetIcon(play_, Icon(IconName(d.play_image), play_->iconSize().width()));
  play_->setToolTip(QString::fromStdString(strings_.Get(TooltipKey(d.play_image))));
  play_->setEnabled(d.play_enabled);
  previous_->setEnabled(d.previous_enabled);
  next_->setEnabled(d.next_enabled);
  SetIcon(mode_, Icon(IconName(d.mode), mode_->iconSize().width()));
  mode_->setToolTip(QString::fromStdString(strings_.Get(TooltipKey(d.mode))));
}

void CPlayerDlg::closeEvent(QCloseEvent* e) {
  // Closing only hides the window; it lives as long as the program.
  e->ignore();
  hide();
  logic_.OnClosedByUser();
}

void CPlayerDlg::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      e->accept();  // neither closes the window
      return;
    default:
      QWidget::keyPressEvent(e);
  }
}

bool CPlayerDlg::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    // Returning true stops these keys at each filtered control too, so a focused slider or button
    // never acts on them.
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) return true;
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace kv
