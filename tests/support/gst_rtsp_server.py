#!/usr/bin/python3
# GStreamer's RTSP server as a test and benchmark peer (run by /usr/bin/python3,
# which has the gi bindings): serves one mount, /test, on 127.0.0.1.
#   gst_rtsp_server.py PORT LAUNCH SHARED(0|1) [DROP_AT[,DROP_AT...]] [LOSS]
# LAUNCH is a gst-rtsp-server launch line whose video payloader is "pay0".
# Every client gets its own pipeline (unless SHARED), and in it:
#  - DROP_AT: once each, the first whole H.264 P-frame (every RTP packet the
#    payloader pushes for it at once) whose time stamp reaches that second
#    is dropped, with the line "dropped <n> packets at <seconds>";
#  - LOSS: what the payloader pushes at once (a packet or a frame's packets)
#    is dropped with this probability (fixed seed).
# Prints "ready" once it listens.
import random, sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
port, launch, shared = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
drops = [float(x) for x in sys.argv[4].split(',') if x] if len(sys.argv) > 4 else []
loss = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
rng = random.Random(1)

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
        if loss and rng.random() < loss:
            return Gst.PadProbeReturn.DROP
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
