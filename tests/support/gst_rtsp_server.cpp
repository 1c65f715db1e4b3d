#include "gst_rtsp_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "nginx_fixture.h"
#include "test_util.h"

namespace testutil {

namespace {

const char kServer[] = R"PY(
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
port, launch, shared = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
drops = [float(x) for x in sys.argv[4].split(',') if x]

def p_frame(buf):
    ok, m = buf.map(Gst.MapFlags.READ)
    if not ok:
        return False
    d = m.data
    at = 12 + 4 * (d[0] & 0x0f)
    t = d[at] & 0x1f if len(d) > at else 0
    inner = d[at + 1] & 0x1f if t == 28 and len(d) > at + 1 else t
    buf.unmap(m)
    return inner == 1

def on_configure(factory, media):
    pending = list(drops)
    def probe(pad, info):
        if not pending:
            return Gst.PadProbeReturn.OK
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            lst = info.get_buffer_list()
            bufs = [lst.get(i) for i in range(lst.length())]
        else:
            bufs = [info.get_buffer()]
        first = bufs[0]
        if first.pts == Gst.CLOCK_TIME_NONE or first.pts < pending[0] * Gst.SECOND or not p_frame(first):
            return Gst.PadProbeReturn.OK
        print('dropped %d packets at %.3f' % (len(bufs), first.pts / Gst.SECOND), flush=True)
        pending.pop(0)
        return Gst.PadProbeReturn.DROP
    pay = media.get_element().get_by_name('pay0')
    pay.get_static_pad('src').add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, probe)

s = GstRtspServer.RTSPServer(); s.set_address('127.0.0.1'); s.set_service(port)
f = GstRtspServer.RTSPMediaFactory()
f.set_launch(launch)
f.set_shared(shared)
f.connect('media-configure', on_configure)
s.get_mount_points().add_factory('/test', f)
if s.attach(None) == 0:
    print('cannot listen', flush=True); sys.exit(1)
print('ready', flush=True)
GLib.MainLoop().run()
)PY";

std::string text_of(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

GstRtspServer::GstRtspServer(const std::string& launch) : GstRtspServer(launch, Options()) {}

GstRtspServer::GstRtspServer(const std::string& launch, const Options& options)
    : m_launch(launch), m_options(options) {}

GstRtspServer::~GstRtspServer() { Stop(); }

std::string GstRtspServer::url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/test"; }

std::string GstRtspServer::log() const { return m_dir ? text_of(m_dir->file("server.log")) : ""; }

bool GstRtspServer::Start() {
    Stop();
    m_dir = std::make_unique<TempDir>("zrvk-gst-rtsp");
    const std::string script = m_dir->file("rtsp_server.py");
    if (!write_text(script, kServer)) {
        m_error = "cannot write " + script;
        return false;
    }
    std::string drops;
    for (double d : m_options.dropAt) drops += (drops.empty() ? "" : ",") + std::to_string(d);
    m_port = free_tcp_port();
    const std::string logPath = m_dir->file("server.log");
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        FILE* out = freopen(logPath.c_str(), "w", stdout);
        (void)out;
        dup2(1, 2);
        const std::string port = std::to_string(m_port);
        execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), m_launch.c_str(),
              m_options.shared ? "1" : "0", drops.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = pid;
    const bool ready = wait_for(
        [&] {
            const std::string t = text_of(logPath);
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            return t.find("ready") != std::string::npos;
        },
        m_options.startTimeoutMs);
    if (!ready || m_pid < 0) {
        m_error = "GStreamer's RTSP server did not start (/usr/bin/python3 with gi and GstRtspServer 1.0, "
                  "gir1.2-gst-rtsp-server-1.0): " + text_of(logPath);
        Stop();
        return false;
    }
    return true;
}

void GstRtspServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

}  // namespace testutil
