#!/usr/bin/python3
"""An RTSP server on loopback for the tests, on GStreamer's RTSP server.

Serves an MP4 file made by the test (H.264 or H.265 video, AAC audio; each
client gets it from its start, paced at its own rate), or any launch line,
over RTP on TCP (interleaved) and UDP. Prints "ready URL" on standard
output once it listens; ends on SIGTERM or SIGINT.

  rtsp_server.py --media FILE [--video h264|h265|none] [--audio aac|none]
                 [--port N] [--path /cam] [--user U --password P] [--launch LINE]

--port 0 (the default) lets the system pick a free port, which the ready
line names; a test that restarts the server gives the port it got.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def launch_line(args):
    if args.launch:
        return args.launch
    parts = ["filesrc location=\"%s\" ! qtdemux name=d" % args.media]
    pay = 0
    if args.video != "none":
        codec = "h265" if args.video == "h265" else "h264"
        parts.append("d.video_0 ! queue ! %sparse ! rtp%spay name=pay%d pt=96 config-interval=-1" % (codec, codec, pay))
        pay += 1
    if args.audio != "none":
        parts.append("d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay%d pt=97" % pay)
    return "( " + " ".join(parts) + " )"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--media")
    ap.add_argument("--video", default="h264", choices=["h264", "h265", "none"])
    ap.add_argument("--audio", default="aac", choices=["aac", "none"])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--path", default="/cam")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--launch")
    args = ap.parse_args()
    if not args.media and not args.launch:
        ap.error("--media or --launch is needed")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args))
    factory.set_shared(False)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
    if args.user is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password or ""), token)
        server.set_auth(auth)
        role = Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
        factory.add_role_from_structure(role)
    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print("error: cannot listen on port %d" % args.port, file=sys.stderr, flush=True)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready rtsp://127.0.0.1:%d%s" % (server.get_bound_port(), args.path), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
