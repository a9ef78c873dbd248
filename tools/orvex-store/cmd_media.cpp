// import: elementary streams into a store; export: a time range to MP4.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "es_split.h"
#include "import_stream.h"
#include "store_export.h"
#include "store_rec.h"
#include "tool.h"
#include "cli_json.h"

namespace orvex_tool {

using namespace orvex_rec;

namespace {

// Moves recordings into and out of a store. Import cuts elementary streams into timed units,
// settles the start time from what the store already holds, checks inputs of known size in a first
// pass, and then merges video and audio by time into one writer per channel. Export resolves the
// asked range against the span of the store, has it written to a temporary file and puts that in
// place after success. Both take their times from the cluster summaries, in milliseconds.
uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// Time span the store holds: of one channel, or of all when name is empty.
bool span_of(const std::map<std::string, std::vector<smss_cluster_info>> &by, const std::string &name,
             uint64_t &first, uint64_t &last) {
    // The highest value marks that nothing was found: it survives if no matching cluster has
    // segments, and the result is then false. The caller must not use first and last in that case.
    first = UINT64_MAX;
    last = 0;
    for (const auto &[n, cl] : by) {
        if (!name.empty() && n != name) continue;
        for (const auto &c : cl)
            if (c.seg_cnt) {
                first = std::min(first, c.first_seg_time);
                last = std::max(last, c.last_seg_time);
            }
    }
    return first != UINT64_MAX;
}

} // namespace

namespace {
// An ISO base media file starts with a box whose type is "ftyp".
bool is_mp4(const std::vector<uint8_t> &b) {
    // The type follows a 4-byte size field, hence the offset. The length test comes first and
    // keeps the comparison inside the buffer.
    return b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0;
}

} // namespace

// The order of steps matters: options and names are checked before the image is opened for
// writing, then the start time is fixed, then the codec is read from the content, then whole files
// are checked, and the writers come last. Slot 0 is video and slot 1 audio in the arrays
// throughout.
int cmd_import(int argc, char **argv) {
    args a(argc, argv, {"--video", "--audio", "--video-channel", "--audio-channel", "--start", "--fps", "--pack"},
           {"--verbose", "-v", "--json"});
    if (a.positional().size() != 1) fail(exit_usage, "import takes one IMAGE");
    if (!a.has("--video") && !a.has("--audio")) fail(exit_usage, "import needs --video FILE, --audio FILE or both");
    // The value is parsed as a whole number up to 1000, so the test below is there to catch 0,
    // which would divide by zero in the frame interval.
    const double fps = a.has("--fps") ? double(parse_uint("--fps", a.opt("--fps"), 1000)) : 25.0;
    if (fps <= 0) fail(exit_usage, "--fps must be above 0");
    const uint32_t pack_ms = a.has("--pack") ? uint32_t(parse_uint("--pack", a.opt("--pack"), 10000)) : 500;
    // Without --start the recording begins at the present wall clock time, taken as an absolute
    // time.
    const time_arg start_arg = a.has("--start") ? parse_time("--start", a.opt("--start")) : time_arg{false, false, now_ms()};
    // H.264 is a placeholder for the video channel until the stream itself has been looked at; the
    // real codec is set further down, before the writer is made.
    channel chs[2] = {{a.opt("--video-channel", "video"), data_h264}, {a.opt("--audio-channel", "audio"), data_aac}};
    // The owner made here is thrown away. It serves to refuse a bad channel name early, and both
    // names are tested even if one input is not given.
    smss_cluster_owner probe;
    std::string err;
    for (const channel &c : chs)
        if (!make_owner(c, probe, err)) fail(exit_usage, err);

    if (a.opt("--video") == "-" && a.opt("--audio") == "-")
        fail(exit_usage, "--video and --audio cannot both be standard input");
    image img(a.positional()[0], image::write, false, 16);
    std::vector<smss_cluster_info> all;
    if (!list_clusters(img.dev(), all, err)) fail(exit_damaged, err);
    auto by = clusters_by_channel(all);
    const bool use[2] = {a.has("--video"), a.has("--audio")};
    // The newest segment time of each channel imported into (0: none).
    uint64_t newest[2] = {0, 0};
    // A channel that is not imported into keeps 0, so its recordings neither move an "end" start
    // nor block an early one.
    for (int ch = 0; ch < 2; ++ch) {
        uint64_t first, last;
        if (use[ch] && span_of(by, chs[ch].name, first, last)) newest[ch] = last;
    }
    // "end+T" continues T after the newest segment of the channels
    // imported; "+T" counts from the store's earliest one, as in export.
    const uint64_t newest_all = std::max(newest[0], newest[1]);
    uint64_t earliest = 0, latest = 0;
    // earliest is filled in by this very condition, and just for a relative start. A store without
    // segments has no point to count from, so the command stops.
    if (start_arg.relative && !span_of(by, "", earliest, latest))
        fail(exit_usage, "--start " + a.opt("--start") + ": the store holds no segment to count from; give a date "
                         "or milliseconds");
    if (start_arg.ms > SMSS_SEG_TIME_MAX)
        fail(exit_usage, "--start " + a.opt("--start") + " is past the last time a store holds (" +
                             std::to_string(SMSS_SEG_TIME_MAX) + " ms)");
    // No wrap: a stored time has at most 48 bits, and T is below 2^48 too.
    const uint64_t base = start_arg.end ? newest_all : start_arg.relative ? earliest : 0;
    // With an earliest segment at 100000, "+5000" starts at 105000. With the newest imported
    // channel ending at 250000, "end+5000" starts at 255000. An absolute time has base 0 and
    // stands as given.
    const uint64_t start = base + start_arg.ms;

    const std::string paths[2] = {a.opt("--video"), a.opt("--audio")};
    // Microseconds per picture, rounded to the nearest: 25 fps gives 40000, 30 fps gives 33333 and
    // 24 fps gives 41667.
    const uint32_t interval_us = uint32_t(1e6 / fps + 0.5);
    auto open_inputs = [&](std::unique_ptr<stream_cutter> c[2]) {
        for (int ch = 0; ch < 2; ++ch)
            if (use[ch]) c[ch] = std::make_unique<stream_cutter>(paths[ch], ch == 0, start, interval_us);
    };
    // The slot of an input that was not given stays null, so each use of in must be guarded by use
    // or by a test of the pointer.
    std::unique_ptr<stream_cutter> in[2];
    open_inputs(in);
    if (use[0]) {
        // The MP4 test comes before the codec is sought, so that the user gets the advice on
        // extracting the stream and not a message about unknown content.
        const std::vector<uint8_t> &head = in[0]->head(err);
        if (!err.empty()) fail(exit_no_image, err);
        if (is_mp4(head))
            fail(exit_failed, paths[0] + " is an MP4 file, not an H.264 or H.265 Annex B stream; extract the "
                                         "stream with\n  ffmpeg -i " + paths[0] +
                                  " -c:v copy -bsf:v h264_mp4toannexb -an -f h264 OUT.h264   (H.265: hevc_mp4toannexb, "
                                  "-f hevc OUT.h265)");
        // The codec by content, whatever the file is called.
        const uint8_t codec = in[0]->codec(err);
        if (!err.empty()) fail(exit_failed, paths[0] + ": " + err);
        chs[0].data_type = codec == codec_h265 ? data_h265 : data_h264;
        // One codec per channel: an MP4 track cannot change its codec.
        if (by.count(chs[0].name)) {
            // The first cluster of the channel speaks for the rest. Looking the name up with count
            // first keeps the index operator from adding an empty group, whose front would not
            // exist.
            const uint8_t held = owner_channel(by[chs[0].name].front().owner_info).data_type;
            if (held != chs[0].data_type)
                fail(exit_failed, "channel " + chs[0].name + " holds " + kind_name(held) + " and " + paths[0] +
                                      " is " + kind_name(chs[0].data_type) + ": import it into another channel "
                                      "(--video-channel NAME)");
        }
    }
    // With audio alone the channel keeps its H.264 placeholder. That does no harm, as the picture
    // order check skips the audio slot.
    const uint8_t codec = chs[0].data_type == data_h265 ? codec_h265 : codec_h264;
    // Reordered pictures are stored in decoding order; their presentation
    // order must follow from the picture order counts, or the export could
    // not show them right. The recording must fit the store's times. A file
    // is checked whole before a byte is written (read twice); a pipe or a
    // FIFO is checked as it comes, what was stored before a refusal kept.
    auto past_the_end = [&](uint64_t end) {
        // The end is told both as a stored time and as a length from the start, so the user can
        // see whether the recording is too long or the start too late.
        const std::string why = "the streams would end at " + std::to_string(end) + " ms (" + fmt_secs(end - start) +
                                " from the start), past the last time a store holds (" +
                                std::to_string(SMSS_SEG_TIME_MAX) + " ms)";
        // A relative T that would fit from time 0 is pushed out by the image's data.
        if (base && end - base <= SMSS_SEG_TIME_MAX)
            fail(exit_damaged, img.path() + ": its " +
                                   (start_arg.end ? "newest segment ends at " : "earliest segment starts at ") +
                                   std::to_string(base) + " ms, and " + why);
        // Reached when the start is absolute, or when the streams would be too long even counted
        // from time 0; here the image's data is not to blame.
        fail(exit_usage, "--start " + a.opt("--start") + ": " + why);
    };
    // Holds the picture order state of one pass over one stream. The state builds up unit by unit,
    // so a second pass needs a new checker. Audio goes through unchecked.
    struct checker {
        picture_order order;
        explicit checker(uint8_t codec) : order(codec) {}
        void check(int ch, const es_unit &u, const uint8_t *b, const std::string &path) {
            std::string why;
            if (ch == 0 && !order.add(b, u.len, why))
                fail(exit_failed, path + ": its pictures cannot be put in presentation order: " + why);
        }
        // The delay is final after the last unit, so this must be called once the stream has
        // ended. A delay of 16 frames passes and 17 is refused.
        void finish(int ch, const std::string &path) const {
            if (ch == 0 && order.delay() > 16)
                fail(exit_failed, path + ": pictures are shown more than 16 frames after their decoding");
        }
    };
    auto cut_failed = [&](int ch, const std::string &why) { fail(exit_failed, paths[ch] + ": " + why); };
    for (int ch = 0; ch < 2; ++ch) {
        // A size of 0 stands for an input that cannot be read twice; it is checked in the write
        // loop instead.
        if (!use[ch] || !in[ch]->size()) continue;
        checker c(codec);
        es_unit u;
        const uint8_t *b = nullptr;
        // next returns false both at the end and on a failure, and err tells the two apart. It
        // must therefore be looked at after the loop.
        while (in[ch]->next(u, b, err)) {
            c.check(ch, u, b, paths[ch]);
            if (u.end > SMSS_SEG_TIME_MAX) past_the_end(u.end);
        }
        if (!err.empty()) cut_failed(ch, err);
        c.finish(ch, paths[ch]);
    }
    // Time in a channel may not go back. With data up to 9000, a start of 9000 is accepted, since
    // the new unit begins where the old one ended, and 8999 is refused.
    for (int ch = 0; ch < 2; ++ch)
        if (start < newest[ch])
            fail(exit_failed, "channel " + chs[ch].name + " already holds data up to " + std::to_string(newest[ch]) +
                                  ": import with --start " + std::to_string(newest[ch]) + " or later");
    // Checked files are read again from their start.
    for (int ch = 0; ch < 2; ++ch)
        if (use[ch] && in[ch]->size()) in[ch] = std::make_unique<stream_cutter>(paths[ch], ch == 0, start, interval_us);

    // Both writers are made, used or not, which lets the error paths close the pair without
    // asking. The codec in chs must be final by now.
    channel_writer w0(img.dev(), chs[0]), w1(img.dev(), chs[1]);
    channel_writer *w[2] = {&w0, &w1};
    // Frames go into packs as the recorder writes them (--pack 0: a segment each).
    if (pack_ms)
        for (channel_writer *x : w) x->set_packing(pack_bounds{pack_bytes_default, pack_ms});
    // New state for the write pass, used by the inputs that were not checked beforehand.
    checker checks[2] = {checker(codec), checker(codec)};
    struct run {
        uint64_t units = 0, first = 0, last = 0;
    } runs[2];
    uint64_t bytes = 0, total = 0;
    for (int ch = 0; ch < 2; ++ch) total += use[ch] ? in[ch]->size() : 0;
    // Progress needs a total. If one of the inputs given has no known size, the bar is not updated
    // at all, as a share of a partial total would mislead.
    const bool sized = (!use[0] || in[0]->size()) && (!use[1] || in[1]->size());
    es_unit u[2];
    const uint8_t *b[2] = {nullptr, nullptr};
    bool have[2] = {false, false};
    // Fetches the next unit of one input. On a broken stream both writers are closed first, so
    // that the units already handed over are kept, and the message says so if there were some.
    auto take = [&](int ch) {
        have[ch] = in[ch]->next(u[ch], b[ch], err);
        if (!have[ch] && !err.empty()) {
            w0.close();
            w1.close();
            cut_failed(ch, err + (runs[0].units + runs[1].units ? " (what came before it is stored)" : ""));
        }
    };
    for (int ch = 0; ch < 2; ++ch)
        if (use[ch]) take(ch);
    progress bar("importing");
    // In time order across the channels, video first on a tie: the order a
    // recorder receives them in.
    while (have[0] || have[1]) {
        // Audio is chosen if video has ended or its next unit starts strictly earlier. Video at 40
        // and audio at 21 takes audio; both at 40 takes video.
        const int ch = !have[1] || (have[0] && u[0].start <= u[1].start) ? 0 : 1;
        const es_unit &x = u[ch];
        // The check comes before the write, so a unit that is refused is not stored itself.
        if (!in[ch]->size()) {
            checks[ch].check(ch, x, b[ch], paths[ch]);
            if (x.end > SMSS_SEG_TIME_MAX) past_the_end(x.end);
        }
        int32_t r = w[ch]->write(b[ch], x.len, x.start, x.end, x.key, err);
        if (r != 0) {
            bar.finish();
            w0.close();
            w1.close();
            fail(exit_failed, err + img.device_reason() + " (after " + std::to_string(runs[0].units + runs[1].units) +
                                  " units; those are kept)");
        }
        // Counted after the write has succeeded, so the number in the failure message above covers
        // stored units and not the one that failed.
        run &rn = runs[ch];
        if (rn.units++ == 0) rn.first = x.start;
        rn.last = x.end;
        bytes += x.len;
        if (sized) bar.update((in[0] ? in[0]->bytes_read() : 0) + (in[1] ? in[1]->bytes_read() : 0), total);
        // This overwrites the unit that x refers to, so it has to stay the last step of the round.
        take(ch);
    }
    bar.finish();
    for (int ch = 0; ch < 2; ++ch)
        if (use[ch] && !in[ch]->size()) checks[ch].finish(ch, paths[ch]);
    // Both are closed before either result is looked at, so a failure in the video channel does
    // not leave the audio one open.
    int32_t c0 = w0.close(), c1 = w1.close();
    if (c0 || c1)
        fail(exit_failed, "closing the last clusters failed: " + store_err(c0 ? c0 : c1) + img.device_reason());
    if (a.flag("--json")) {
        json chans = json::array();
        for (int ch = 0; ch < 2; ++ch) {
            // An input that was given but held no units is still reported, with 0 for its count,
            // times and length.
            if (!use[ch]) continue;
            chans.push_back(json{{"name", chs[ch].name},
                                 {"kind", kind_name(chs[ch].data_type)},
                                 {"units", runs[ch].units},
                                 {"clusters", w[ch]->clusters_used()},
                                 {"first", time_json(runs[ch].first)},
                                 {"last", time_json(runs[ch].last)},
                                 {"duration_s", double(runs[ch].last - runs[ch].first) / 1000.0}});
        }
        print_json(json{{"image", img.path()}, {"channels", chans}, {"bytes", bytes}});
        return exit_ok;
    }
    for (int ch = 0; ch < 2; ++ch) {
        if (!use[ch]) continue;
        std::printf("%s: %" PRIu64 " %s into %u clusters, %" PRIu64 " .. %" PRIu64 " (%s)\n", chs[ch].name.c_str(),
                    runs[ch].units, ch == 0 ? "access units" : "AAC frames", w[ch]->clusters_used(), runs[ch].first,
                    runs[ch].last, fmt_secs(runs[ch].last - runs[ch].first).c_str());
    }
    std::printf("imported %" PRIu64 " bytes\n", bytes);
    return exit_ok;
}

// The output path is vetted before the image is opened, and the range is settled before a
// temporary file is made. Damage does not stop the export by itself: what could be saved is put in
// place, and the exit status tells that something is missing.
int cmd_export(int argc, char **argv) {
    args a(argc, argv, {"--from", "--to", "--video-channel", "--audio-channel"},
           {"--force", "--verbose", "-v", "--json"});
    if (a.positional().size() != 2) fail(exit_usage, "export takes IMAGE and OUT.mp4");
    export_request req;
    req.out = a.positional()[1];
    // An MP4 is written with seeks and read back: it cannot go to a pipe.
    if (req.out == "-") fail(exit_usage, "OUT.mp4 must be a file: an MP4 cannot be written to standard output");
    // Writing the MP4 over the image would destroy what is being read.
    struct stat in_st {}, o {};
    // Device and inode are compared instead of the names, so a link or another spelling of the
    // same path is caught too.
    if (stat(a.positional()[0].c_str(), &in_st) == 0 && stat(req.out.c_str(), &o) == 0 &&
        in_st.st_dev == o.st_dev && in_st.st_ino == o.st_ino)
        fail(exit_usage, req.out + " is the image itself");
    // The file is looked up again because the test above may have stopped before filling in o.
    if (stat(req.out.c_str(), &o) == 0) {
        if (S_ISDIR(o.st_mode)) fail(exit_usage, req.out + " is a directory: give a file name");
        if (!S_ISREG(o.st_mode)) fail(exit_usage, req.out + " is not a regular file");
        if (!a.flag("--force")) fail(exit_failed, req.out + " already exists: add --force to replace it");
    }
    // The same --force that allows replacing the output is passed on to the opening of the image.
    image img(a.positional()[0], image::look, a.flag("--force"));
    req.video = a.opt("--video-channel");
    req.audio = a.opt("--audio-channel");
    std::vector<smss_cluster_info> all;
    std::string err;
    if (!list_clusters(img.dev(), all, err)) fail(exit_damaged, err);
    uint64_t first = 0, last = 0;
    if (!span_of(clusters_by_channel(all), "", first, last)) fail(exit_failed, "the store holds no segments");
    // Kept for the failure message of an empty range, so the user can see at once which times
    // would have worked.
    const std::string held = "the store holds " + std::to_string(first) + " .. " + std::to_string(last) +
                             (fmt_date(first).empty() ? "" : " (" + fmt_date(first) + " .. " + fmt_date(last) + ")");
    // Turns an option into an absolute time. For both options "+T" counts from the store's first
    // segment: if that is at 100000, "--to +5000" means 105000, not 5000 after --from.
    auto when = [&](const char *opt, uint64_t def) {
        if (!a.has(opt)) return def;
        time_arg t = parse_time(opt, a.opt(opt));
        if (t.end) fail(exit_usage, std::string(opt) + ": 'end' is a word of import --start");
        // No wrap: stored times have at most 49 bits, T is below 2^63.
        return t.relative ? first + t.ms : t.ms;
    };
    req.from = when("--from", first);
    // One past the last time, so that the default range is not empty even if the store's first and
    // last times are equal.
    req.to = when("--to", last + 1);
    if (req.from >= req.to) fail(exit_usage, "--from must be before --to");
    // Written beside OUT.mp4 and renamed over it when read back intact: a
    // failure or an interrupt leaves OUT.mp4 as it was.
    interrupts stop;
    output_file out(req.out, a.flag("--force"));
    // From here req.out names the temporary file; the user's name is kept aside for messages and
    // put back after the commit.
    const std::string shown = req.out;
    req.out = out.path();
    progress bar("exporting");
    // Interrupts are noticed here while the export runs; the check after the call catches one that
    // came after the last progress report.
    req.progress = [&](uint64_t done, uint64_t total) {
        stop.check();
        bar.update(done, total);
    };
    export_result res;
    int32_t r = export_range(img.dev(), req, res, err);
    bar.finish();
    stop.check();
    // The messages name the file the user asked for, not the temporary.
    for (size_t p; (p = err.find(out.path())) != std::string::npos;) err.replace(p, out.path().size(), shown);
    // Printed before the result is judged, so the warnings are seen even when the export failed.
    for (const auto &w : res.warnings) std::fprintf(stderr, "orvex-store: warning: %s\n", w.c_str());
    if (r != 0) {
        if (err.find("no segments") != std::string::npos) err += "; " + held;
        fail(exit_failed, "export failed: " + err);
    }
    // Must stay behind the failure test above: this is the step that replaces the user's file.
    out.commit();
    req.out = shown;
    // Video can begin earlier than asked, at a key frame. With --from at 10000 and a key frame at
    // 8500, the note gives a lead of 1500 ms.
    if (res.video_samples && res.first < req.from)
        std::fprintf(stderr, "orvex-store: video starts at the key frame at %" PRIu64 ", %s before --from\n", res.first,
                     fmt_secs(req.from - res.first).c_str());
    auto track = [](const std::string &ch, uint32_t n) {
        return ch.empty() ? json(nullptr) : json{{"channel", ch}, {"samples", n}};
    };
    if (a.flag("--json"))
        print_json(json{{"output", req.out},
                        {"video", track(res.video, res.video_samples)},
                        {"audio", track(res.audio, res.audio_samples)},
                        {"first", time_json(res.first)},
                        {"last", time_json(res.last)},
                        {"duration_s", double(res.last - res.first) / 1000.0},
                        {"damaged", res.damaged},
                        {"skipped", res.skipped},
                        {"broken_clusters", res.broken_clusters},
                        {"clock_steps", res.clock_steps},
                        {"intact", res.damaged + res.skipped + res.broken_clusters == 0}});
    else
        std::printf("exported %s: %u video samples (%s), %u audio samples (%s), %" PRIu64 " .. %" PRIu64
                " (%s), %s\n",
                req.out.c_str(), res.video_samples, res.video.empty() ? "none" : res.video.c_str(), res.audio_samples,
                res.audio.empty() ? "none" : res.audio.c_str(), res.first, res.last,
                fmt_secs(res.last - res.first).c_str(),
                res.damaged ? "damaged segments left out" : "read back intact");
    // Unchecked segments are a note and no damage: they change neither the exit status nor the
    // intact field of the JSON.
    if (res.unchecked)
        std::fprintf(stderr, "orvex-store: note: %u segments were recorded without a payload CRC-32 and are "
                             "exported unchecked\n", res.unchecked);
    if (res.damaged)
        std::fprintf(stderr, "orvex-store: %u segments failed their payload CRC-32 (see above)\n", res.damaged);
    if (res.skipped) std::fprintf(stderr, "orvex-store: %u damaged segments were left out\n", res.skipped);
    if (res.broken_clusters)
        std::fprintf(stderr, "orvex-store: %u broken clusters were left out\n", res.broken_clusters);
    // The output file is in place by now, so exit_damaged here means an MP4 with parts missing,
    // not a missing MP4.
    if (res.skipped || res.broken_clusters || res.damaged) return exit_damaged;
    return exit_ok;
}

} // namespace orvex_tool
