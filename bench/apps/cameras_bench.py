#!/usr/bin/python3
"""N cameras into the recording system, next to ffmpeg at the same N.

The RTSP server of tests/common replays one recorded 1080p30 H.264 + AAC
stream (made once by ffmpeg, served without encoding) to every client.
The stream has no B-frames, as most cameras send: ffmpeg's stream copy
into segments stops at the first picture of such a stream, which RTP
gives no time ("first pts and dts value must be set").
For each N: N orvex-capture processes (one per camera, --name camK) into
one orvex-recorder and its store; then N `ffmpeg -i rtsp://... -c copy -f
segment` processes, what other recorders run per camera. It prints the
CPU time (user + system, from getrusage of the waited children) per
camera-second of each, their ratio, and whether each kept up: for ours,
every frame of every camera acknowledged as stored; for ffmpeg, every
camera's segments holding every frame.

  cameras_bench.py --bin BUILD/apps --server tests/common/rtsp_server.py
                   [--work DIR] [--seconds S] [--counts 1,2,4,...] [--size WxH]

Goal: at most half of ffmpeg's CPU per camera; 64 cameras kept up.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def proc_cpu(pid):
    """User + system seconds of a live process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def wait_line(path, pattern, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                m = re.search(pattern, f.read())
                if m:
                    return m
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return None


def stop(p, sig=signal.SIGTERM, timeout=30):
    if p.poll() is None:
        p.send_signal(sig)
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait()


def count_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    nums = re.findall(r"\d+", out)
    return int(nums[0]) if nums else 0


def start_server(args, work, media, name):
    out = os.path.join(work, name + ".out")
    srv = subprocess.Popen([args.server, "--media", media], stdout=open(out, "w"),
                           stderr=open(os.path.join(work, name + ".err"), "w"))
    m = wait_line(out, r"ready (rtsp://\S+)", 20)
    if not m:
        stop(srv)
        sys.exit("the RTSP server did not start: see " + out)
    return srv, m.group(1)


def run_ours(args, work, media, n, frames, seconds):
    d = os.path.join(work, "ours_%d" % n)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    key = "orvcb%d_%d" % (os.getpid(), n)
    srv, url = start_server(args, d, media, "server")
    before = children_cpu()
    rec = subprocess.Popen([os.path.join(args.bin, "orvex-recorder"), "--bus", key, "--store", os.path.join(d, "store.img"),
                            "--size", "%dM" % max(64, min(4096, n * seconds * 2)), "--cluster", "4M"],
                           stderr=open(os.path.join(d, "recorder.log"), "w"))
    for _ in range(1000):
        if subprocess.run([os.path.join(args.bin, "orvex-ctl"), "--bus", key, "--timeout", "1000", "status"],
                          capture_output=True).returncode == 0:
            break
        time.sleep(0.02)
    start = time.monotonic()
    caps = [subprocess.Popen([os.path.join(args.bin, "orvex-capture"), "--bus", key, "--name", "cam%d" % i, "--input", url,
                              "--rtsp-transport", "tcp"], stderr=open(os.path.join(d, "cap%d.log" % i), "w"))
            for i in range(n)]
    kept = True
    for i in range(n):
        # The stream ends when the file does: once its frames are stored, capture is stopped.
        log = os.path.join(d, "cap%d.log" % i)
        if not wait_line(log, r"the stream ended", seconds * 3 + 30):
            kept = False
    end = time.monotonic() + 10
    while time.monotonic() < end:
        st = subprocess.run([os.path.join(args.bin, "orvex-ctl"), "--bus", key, "--timeout", "2000", "--json", "status"],
                            capture_output=True, text=True).stdout
        try:
            chans = {c["name"]: c["next_seq"] for c in json.loads(st)["channels"]}
        except (ValueError, KeyError):
            chans = {}
        if all(chans.get("cam%d.video" % i, 0) >= frames for i in range(n)):
            break
        time.sleep(0.05)
    deadline = time.monotonic() + 30
    for i, c in enumerate(caps):
        stop(c, timeout=max(1, deadline - time.monotonic()))
        m = wait_line(os.path.join(d, "cap%d.log" % i), r"(\d+) video and \d+ audio acknowledged", 1)
        if not m or int(m.group(1)) < frames:
            if kept:
                print("  cam%d: %s of %d video frames acknowledged (see %s)"
                      % (i, m.group(1) if m else "none", frames, d), flush=True)
            kept = False
    wall = time.monotonic() - start
    rec_cpu = proc_cpu(rec.pid)
    stop(rec)
    cpu = children_cpu() - before
    stop(srv)
    if kept:
        shutil.rmtree(d, ignore_errors=True)
    return cpu, kept, rec_cpu


def run_ffmpeg(args, work, media, n, frames, seconds):
    d = os.path.join(work, "ffmpeg_%d" % n)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    srv, url = start_server(args, d, media, "server")
    before = children_cpu()
    start = time.monotonic()
    procs = [subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-map", "0",
                               "-f", "segment", "-segment_time", "10", "-reset_timestamps", "1",
                               os.path.join(d, "cam%d_%%03d.ts" % i)],
                              stdin=subprocess.DEVNULL, stderr=open(os.path.join(d, "ffmpeg%d.log" % i), "w"))
             for i in range(n)]
    kept = True
    for p in procs:
        try:
            p.wait(seconds * 3 + 30)
        except subprocess.TimeoutExpired:
            kept = False
            stop(p, signal.SIGINT)
    wall = time.monotonic() - start
    cpu = children_cpu() - before
    stop(srv)
    for i in range(n):
        got = sum(count_frames(os.path.join(d, f)) for f in os.listdir(d) if f.startswith("cam%d_" % i))
        if got < frames:
            kept = False
    shutil.rmtree(d, ignore_errors=True)
    return cpu, kept, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default="/tmp/orvex_cameras_bench_%d" % os.getpid())
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--counts", default="1,2,4,8,16,32,64")
    ap.add_argument("--size", default="1920x1080")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    media = os.path.join(args.work, "camera.mp4")
    fps = 30
    if not os.path.exists(media):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d" % (args.size, fps),
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(args.seconds),
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-g", "60",
                        "-bf", "0", "-c:a", "aac", "-b:a", "64k", "-f", "mp4", media], check=True)
    frames = count_frames(media)
    print("stream: %s, %d frames (%s at %d fps, %d s), served by the RTSP server without encoding"
          % (media, frames, args.size, fps, args.seconds))
    print("%6s  %22s  %24s  %22s  %6s" % ("N", "ours CPU ms/cam-s", "(recorder, durable)", "ffmpeg CPU ms/cam-s",
                                         "ratio"))
    best = {"ours": 0, "ffmpeg": 0}
    for n in (int(x) for x in args.counts.split(",")):
        cpu_o, kept_o, rec_o = run_ours(args, args.work, media, n, frames, args.seconds)
        cpu_f, kept_f, _ = run_ffmpeg(args, args.work, media, n, frames, args.seconds)
        per_o = cpu_o * 1000 / (n * args.seconds)
        per_f = cpu_f * 1000 / (n * args.seconds)
        if kept_o:
            best["ours"] = n
        if kept_f:
            best["ffmpeg"] = n
        print("%6d  %14.1f %-7s  %24.1f  %14.1f %-7s  %6.2f"
              % (n, per_o, "kept" if kept_o else "BEHIND", rec_o * 1000 / (n * args.seconds), per_f,
                 "kept" if kept_f else "BEHIND", per_o / per_f if per_f else 0), flush=True)
        if not kept_o and not kept_f:
            break
    print("largest N kept up: ours %d, ffmpeg %d (goal: ratio <= 0.50, 64 cameras)" % (best["ours"], best["ffmpeg"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
