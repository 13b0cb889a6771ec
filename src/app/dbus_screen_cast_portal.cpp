#include "app/dbus_screen_cast_portal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <mutex>

#include "core/log.h"

namespace kv {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

constexpr int kCallTimeoutMs = 10000;
// Start may show a dialog; the user gets this long to answer it.
constexpr int kStartTimeoutMs = 120000;

// Portal responses (the Request's Response signal).
constexpr uint kResponseOk = 0;
constexpr uint kResponseCancelled = 1;
// SelectSources types and cursor modes.
constexpr uint kSourceMonitor = 1;
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistUntilRevoked = 2;
// RemoteDesktop device types.
constexpr uint kDeviceKeyboard = 1;
constexpr uint kDevicePointer = 2;

}  // namespace

// Receives one Request's Response signal; lives on the waiting thread.
class PortalResponse : public QObject {
  Q_OBJECT
 public:
  bool received = false;
  uint code = 2;
  QVariantMap results;
  QEventLoop loop;

 public slots:
  void OnResponse(uint response, const QVariantMap& res) {
    received = true;
    code = response;
    results = res;
    loop.quit();
  }
};

namespace {

// What the input side sees of the open session. Its lock is taken last.
struct PortalSessionState {
  std::mutex mu;
  QString session;   // empty: none open
  uint node = 0;     // the screen stream's node
  uint devices = 0;  // device types the user granted
  bool no_portal = false;
};

class DbusRemoteInput : public PortalRemoteInput {
 public:
  explicit DbusRemoteInput(std::shared_ptr<PortalSessionState> state) : state_(std::move(state)) {}

  RemoteInputAccess Access() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->no_portal) return RemoteInputAccess::kNoPortal;
    if (state_->session.isEmpty()) return RemoteInputAccess::kNoSession;
    const uint both = kDeviceKeyboard | kDevicePointer;
    return (state_->devices & both) == both ? RemoteInputAccess::kReady
                                            : RemoteInputAccess::kUnavailable;
  }
  bool PointerMotionAbsolute(double x, double y) override {
    return Notify("NotifyPointerMotionAbsolute", kDevicePointer,
                  [&](QVariantList& a, uint node) { a << node << x << y; });
  }
  bool PointerMotion(double dx, double dy) override {
    return Notify("NotifyPointerMotion", kDevicePointer,
                  [&](QVariantList& a, uint) { a << dx << dy; });
  }
  bool PointerButton(int evdev_button, bool pressed) override {
    return Notify("NotifyPointerButton", kDevicePointer,
                  [&](QVariantList& a, uint) { a << evdev_button << uint(pressed ? 1 : 0); });
  }
  bool KeyboardKeysym(uint32_t keysym, bool pressed) override {
    return Notify("NotifyKeyboardKeysym", kDeviceKeyboard, [&](QVariantList& a, uint) {
      a << static_cast<int>(keysym) << uint(pressed ? 1 : 0);
    });
  }

 private:
  // Sends one Notify call without waiting for its answer.
  template <typename Args>
  bool Notify(const char* method, uint device, Args args) {
    QString session;
    uint node = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->session.isEmpty() || !(state_->devices & device)) return false;
      session = state_->session;
      node = state_->node;
    }
    QVariantList a;
    a << QVariant::fromValue(QDBusObjectPath(session)) << QVariantMap();
    args(a, node);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, method);
    call.setArguments(a);
    return QDBusConnection::sessionBus().send(call);
  }

  std::shared_ptr<PortalSessionState> state_;
};

class DbusScreenCastPortal : public ScreenCastPortal {
 public:
  explicit DbusScreenCastPortal(std::shared_ptr<PortalSessionState> state)
      : state_(std::move(state)) {}

  ScreenCastOutcome Start(const std::string& restore_token, ScreenCastStream* stream,
                          std::string* detail) override {
    Stop();
    QDBusConnection bus = QDBusConnection::sessionBus();
    const uint version = bus.isConnected() ? Property(kScreenCast, "version").toUInt() : 0;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->no_portal = version == 0;
    }
    if (version == 0) {
      *detail = bus.isConnected() ? "no screen-cast portal on the session bus" : "no session bus";
      return ScreenCastOutcome::kNoPortal;
    }
    const uint cursor_modes = Property(kScreenCast, "AvailableCursorModes").toUInt();
    // With the remote-desktop portal one session carries the screen and the
    // pointer and keys; its grant is what is kept.
    const uint rd_version = Property(kRemoteDesktop, "version").toUInt();
    const uint rd_devices = Property(kRemoteDesktop, "AvailableDeviceTypes").toUInt();
    const bool remote = rd_version > 0 && (rd_devices & (kDeviceKeyboard | kDevicePointer)) ==
                                              (kDeviceKeyboard | kDevicePointer);
    const QString iface = remote ? kRemoteDesktop : kScreenCast;

    // CreateSession
    QVariantMap opts;
    opts["session_handle_token"] = NextToken();
    PortalResponse r1;
    ScreenCastOutcome o = Request(iface, "CreateSession", {}, opts, kCallTimeoutMs, &r1, detail);
    if (o != ScreenCastOutcome::kStarted) return o;
    session_ = r1.results.value("session_handle").toString();
    if (session_.isEmpty()) {
      *detail = "CreateSession gave no session";
      return ScreenCastOutcome::kFailed;
    }
    const QDBusObjectPath session(session_);

    // SelectSources: one monitor, the cursor drawn in when offered, and a
    // grant the user need not repeat.
    QVariantMap keep;
    if (remote ? rd_version >= 2 : version >= 4) {
      keep["persist_mode"] = kPersistUntilRevoked;
      if (!restore_token.empty()) keep["restore_token"] = QString::fromStdString(restore_token);
    }
    if (remote) {
      QVariantMap devices = keep;
      devices["types"] = kDeviceKeyboard | kDevicePointer;
      PortalResponse rd;
      o = Request(kRemoteDesktop, "SelectDevices", {QVariant::fromValue(session)}, devices,
                  kCallTimeoutMs, &rd, detail);
      if (o != ScreenCastOutcome::kStarted) return Fail(o);
    }
    QVariantMap select = remote ? QVariantMap() : keep;
    select["types"] = kSourceMonitor;
    select["multiple"] = false;
    if (cursor_modes & kCursorEmbedded) select["cursor_mode"] = kCursorEmbedded;
    PortalResponse r2;
    o = Request(kScreenCast, "SelectSources", {QVariant::fromValue(session)}, select,
                kCallTimeoutMs, &r2, detail);
    if (o != ScreenCastOutcome::kStarted) return Fail(o);

    // Start: the dialog, if any.
    PortalResponse r3;
    o = Request(iface, "Start", {QVariant::fromValue(session), QString()}, {}, kStartTimeoutMs, &r3,
                detail);
    if (o != ScreenCastOutcome::kStarted) return Fail(o);
    if (!ParseStreams(r3.results.value("streams"), stream)) {
      *detail = "Start gave no stream";
      return Fail(ScreenCastOutcome::kFailed);
    }
    stream->restore_token = r3.results.value("restore_token").toString().toStdString();

    // OpenPipeWireRemote
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kScreenCast, "OpenPipeWireRemote");
    call << QVariant::fromValue(session) << QVariantMap();
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      *detail = "OpenPipeWireRemote: " + reply.errorMessage().toStdString();
      return Fail(ScreenCastOutcome::kFailed);
    }
    const auto fd = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
    if (!fd.isValid()) {
      *detail = "OpenPipeWireRemote gave no descriptor";
      return Fail(ScreenCastOutcome::kFailed);
    }
    stream->pipewire_fd = UniqueFd(fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
    if (!stream->pipewire_fd.valid()) {
      *detail = "cannot keep the PipeWire descriptor";
      return Fail(ScreenCastOutcome::kFailed);
    }
    const uint granted = remote ? r3.results.value("devices").toUInt() : 0;
    if (remote) {
      KV_LOG(0, "screen cast: remote desktop session, devices %u\n", granted);
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->session = session_;
    state_->node = stream->node_id;
    state_->devices = granted;
    return ScreenCastOutcome::kStarted;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->session.clear();
      state_->devices = 0;
    }
    if (session_.isEmpty()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, session_, kSession, "Close");
    QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
    session_.clear();
  }

  ~DbusScreenCastPortal() override { Stop(); }

 private:
  ScreenCastOutcome Fail(ScreenCastOutcome o) {
    Stop();
    return o;
  }

  static QVariant Property(const QString& iface, const char* name) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    call << iface << QString::fromLatin1(name);
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qdbus_cast<QDBusVariant>(reply.arguments().at(0)).variant();
  }

  QString NextToken() { return QStringLiteral("kv%1_%2").arg(getpid()).arg(++counter_); }

  // Calls `method` with `args` and options carrying a fresh handle token and
  // waits up to `timeout_ms` for its Response.
  ScreenCastOutcome Request(const QString& iface, const QString& method, QVariantList args,
                            QVariantMap opts, int timeout_ms, PortalResponse* response,
                            std::string* detail) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString token = NextToken();
    opts["handle_token"] = token;
    QString sender = bus.baseService().mid(1);
    sender.replace('.', '_');
    const QString request_path =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Subscribed before the call so the answer cannot come first.
    bus.connect(kService, request_path, kRequest, "Response", response,
                SLOT(OnResponse(uint, QVariantMap)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, iface, method);
    args << opts;
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    ScreenCastOutcome outcome = ScreenCastOutcome::kStarted;
    if (reply.type() != QDBusMessage::ReplyMessage) {
      *detail = (method + ": " + reply.errorName() + " " + reply.errorMessage()).toStdString();
      const QString err = reply.errorName();
      outcome = err.endsWith("ServiceUnknown") || err.endsWith("UnknownInterface") ||
                        err.endsWith("UnknownMethod") || err.endsWith("UnknownObject")
                    ? ScreenCastOutcome::kNoPortal
                    : ScreenCastOutcome::kFailed;
    } else if (!response->received) {
      QTimer::singleShot(timeout_ms, &response->loop, &QEventLoop::quit);
      response->loop.exec();
    }
    bus.disconnect(kService, request_path, kRequest, "Response", response,
                   SLOT(OnResponse(uint, QVariantMap)));
    if (outcome != ScreenCastOutcome::kStarted) return outcome;
    if (!response->received) {
      *detail = (method + ": no answer in time").toStdString();
      return ScreenCastOutcome::kFailed;
    }
    if (response->code == kResponseOk) return ScreenCastOutcome::kStarted;
    *detail = (method + (response->code == kResponseCancelled ? ": cancelled" : ": refused"))
                  .toStdString();
    return ScreenCastOutcome::kRefused;
  }

  // streams: a(ua{sv}); the first one is the monitor.
  static bool ParseStreams(const QVariant& v, ScreenCastStream* stream) {
    if (!v.canConvert<QDBusArgument>()) return false;
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != "a(ua{sv})") return false;
    bool found = false;
    arg.beginArray();
    while (!arg.atEnd()) {
      uint node = 0;
      QVariantMap props;
      arg.beginStructure();
      arg >> node >> props;
      arg.endStructure();
      if (found) continue;
      found = true;
      stream->node_id = node;
      const QVariant size = props.value("size");
      if (size.canConvert<QDBusArgument>()) {
        const QDBusArgument s = size.value<QDBusArgument>();
        int w = 0, h = 0;
        s.beginStructure();
        s >> w >> h;
        s.endStructure();
        stream->width = w;
        stream->height = h;
      }
    }
    arg.endArray();
    return found;
  }

  std::shared_ptr<PortalSessionState> state_;
  QString session_;
  std::atomic<int> counter_{0};
};

}  // namespace

DbusPortal MakeDbusPortal() {
  auto state = std::make_shared<PortalSessionState>();
  return DbusPortal{std::make_unique<DbusScreenCastPortal>(state),
                    std::make_shared<DbusRemoteInput>(state)};
}

}  // namespace kv

#include "dbus_screen_cast_portal.moc"
