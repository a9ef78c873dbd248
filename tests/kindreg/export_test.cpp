// The C text export: the registry exported at build time and compiled as C
// and as C++ answers every lookup as the run-time registry does; buffer
// sizes, refused arguments and failed builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "reg_kit.h"

namespace {

using kr_test::str;

std::string export_rec(uint32_t size = 1 << 20) {
    std::vector<char> buf(size);
    int32_t n = kindreg_export_as_cdata(&rec_defs, 3, "rec", rec_desc(), size, buf.data());
    return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

const kindreg *class_named(const kindreg_table *t, const std::string &name) {
    const kindreg *c = t->classes.list;
    for (uint32_t i = 0; i < t->classes.count; ++i, c = c->link.next)
        if (str(c->name) == name) return c;
    return nullptr;
}

class Exported : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        constant = std::string(GetParam()) == "c" ? rec_table_c() : rec_table_cxx();
        runtime = kr_test::build_rec_runtime();
        ASSERT_NE(runtime, nullptr);
    }
    void TearDown() override { kindreg_table_destroy(runtime); }
    const kindreg_table *constant = nullptr;
    kindreg_table *runtime = nullptr;
};

TEST_P(Exported, AnswersEveryLookupAsTheRuntimeTable) {
    ASSERT_EQ(kindreg_table_check_ex(constant, sizeof(kindreg_table), sizeof(kindreg)), 0);
    EXPECT_EQ(std::string(constant->tag, 8), "trct    ");
    EXPECT_EQ(constant->dynamic, 0u);
    ASSERT_EQ(constant->classes.count, runtime->classes.count);
    EXPECT_EQ(constant->type_defs.count, runtime->type_defs.count);
    std::vector<std::string> classes = {""}; // "": no class
    const kindreg *c = runtime->classes.list;
    for (uint32_t i = 0; i < runtime->classes.count; ++i, c = c->link.next) {
        classes.push_back(str(c->name));
        const kindreg *k = class_named(constant, str(c->name));
        ASSERT_NE(k, nullptr) << str(c->name);
        EXPECT_EQ(std::string(k->tag, 8), "trcl    ");
        EXPECT_EQ(k->link.index, c->link.index);
        EXPECT_EQ(k->link.table, constant);
        EXPECT_EQ(k->create_def, c->create_def);
        EXPECT_EQ(k->user_data_size, c->user_data_size) << str(c->name);
        EXPECT_EQ(k->on_create, c->on_create);
        EXPECT_EQ(k->on_destroy, c->on_destroy);
        EXPECT_EQ(k->events.count, c->events.count);
    }
    EXPECT_EQ(str(constant->classes.default_class->name), "rec_default");
    std::vector<std::string> types = {"cam_open", "cam_frame", "cam_close", "store_req", "store_ack",
                                      "ping",     "status",    "uint32",    "unknown",   "cam"};
    int answered = 0;
    orvex_test::log_capture quiet; // unknown types log their line
    for (const std::string &cls : classes) {
        const kindreg *rc = cls.empty() ? nullptr : class_named(runtime, cls);
        const kindreg *kc = cls.empty() ? nullptr : class_named(constant, cls);
        for (const std::string &type : types) {
            const kindreg_type_def *re = kindreg_get_type_def(runtime, static_cast<uint32_t>(type.size()), type.data());
            const kindreg_type_def *ke = kindreg_get_type_def(constant, static_cast<uint32_t>(type.size()), type.data());
            ASSERT_EQ(!re, !ke) << type;
            if (re) {
                EXPECT_EQ(re->def, ke->def) << type;
            }
            for (int32_t enable : {0, 1}) {
                std::string where = cls + "/" + type + "/" + std::to_string(enable);
                kindreg_ctx rctx{}, kctx{};
                int32_t r = kindreg_get_event(runtime, rc, static_cast<uint32_t>(type.size()), type.data(), enable, &rctx);
                int32_t k = kindreg_get_event(constant, kc, static_cast<uint32_t>(type.size()), type.data(), enable, &kctx);
                ASSERT_EQ(k, r) << where;
                if (r == 0) ++answered;
                EXPECT_EQ(kctx.cls ? str(kctx.cls->name) : "", rctx.cls ? str(rctx.cls->name) : "") << where;
                EXPECT_EQ(kctx.def, rctx.def) << where;
                EXPECT_EQ(kctx.handler, rctx.handler) << where;
                EXPECT_EQ(kctx.create, rctx.create) << where;
                if (r == 0) {
                    EXPECT_EQ(kctx.handler(nullptr), rctx.handler(nullptr)) << where;
                }
            }
        }
    }
    EXPECT_GT(answered, 10);
    // Exported tables are read only.
    orvex_test::log_capture log;
    EXPECT_EQ(kindreg_table_destroy(const_cast<kindreg_table *>(constant)), -1);
    EXPECT_EQ(kindreg_reg_types(const_cast<kindreg_table *>(constant), 1, std::vector<const pack_def *>{&pack_type_ping}.data()), -1);
    EXPECT_EQ(kindreg_reg(const_cast<kindreg_table *>(constant), 7, "another", &pack_type_status, &probe_on_ping, nullptr, 0), nullptr);
    EXPECT_EQ(kindreg_reg_event(const_cast<kindreg *>(class_named(constant, "camera")), &pack_type_status, &camera_on_cam_frame), -1);
}

INSTANTIATE_TEST_SUITE_P(Kindreg, Exported, ::testing::Values("c", "cxx"));

TEST(Export, TheBuildTimeTextIsReproduced) {
    std::ifstream f(KINDREG_REC_TEXT, std::ios::binary);
    ASSERT_TRUE(f.good());
    std::stringstream s;
    s << f.rdbuf();
    std::string text = export_rec();
    EXPECT_EQ(text, s.str()); // nothing of the exporting process leaks into it
    EXPECT_NE(text.find("static const struct kindreg_table sysglue_declspec __rec_trans_class_table = \r\n"), std::string::npos);
    EXPECT_NE(text.find("extern const struct pack_def pack_type_cam_open;\r\n"), std::string::npos);
    EXPECT_NE(text.find("(struct pack_def *)&pack_type_store_req,\r\n"), std::string::npos);
    EXPECT_NE(text.find("/*-------------------default-----------------------*/\r\n"), std::string::npos);
    EXPECT_NE(text.find("(kindreg_on_event)&rec_default_on_msg,"), std::string::npos);
    EXPECT_EQ(text.find("__def_"), std::string::npos);
    // Every line ends with "\r\n".
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << at;
}

TEST(Export, EveryBufferSize) {
    const std::string full = export_rec();
    ASSERT_FALSE(full.empty());
    constexpr size_t guard = 32;
    std::set<std::string> blocks; // the overflow messages met on the way
    orvex_test::log_capture log;
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        std::vector<char> buf(size + guard, '\xa5');
        int32_t n = kindreg_export_as_cdata(&rec_defs, 3, "rec", rec_desc(), static_cast<uint32_t>(size),
                                            buf.data());
        if (size == 0) {
            ASSERT_EQ(n, -1); // no room at all is a bad argument
            log.clear();
            continue;
        }
        if (size <= full.size()) {
            ASSERT_EQ(n, -8) << size;
            ASSERT_EQ(buf[0], '\0') << size;
            for (size_t i = 1; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\xa5') << size << " at " << i;
            // One line, naming the block that did not fit.
            std::vector<std::string> lines = log.lines();
            log.clear();
            ASSERT_EQ(lines.size(), 1u) << size;
            size_t at = lines[0].find("buf overflow");
            ASSERT_NE(at, std::string::npos) << lines[0];
            blocks.insert(lines[0].substr(at, lines[0].rfind(" src/") - at));
        } else {
            ASSERT_EQ(n, static_cast<int32_t>(full.size())) << size;
            ASSERT_EQ(std::string(buf.data(), full.size()), full);
            ASSERT_EQ(buf[full.size()], '\0');
            for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\xa5') << size << " at " << i;
        }
    }
    for (const char *b : {"buf overflow for main", "buf overflow for trans-class-def[cam_open].",
                          "buf overflow for trans-class[camera].", "buf overflow for trans[camera]",
                          "buf overflow for kindreg-type-def", "buf overflow for type-defs-tbl.",
                          "buf overflow when"})
        EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [b](const std::string &m) { return m.rfind(b, 0) == 0; }))
            << b;
}

// Descriptions built from plain strings, for the refusal cases.
struct desc_builder {
    struct cls {
        std::string name, create;
        std::vector<std::string> events;
    };
    explicit desc_builder(std::vector<cls> c) : classes(std::move(c)) {
        for (cls &c2 : classes) {
            std::vector<pack_slot> ev;
            for (std::string &e : c2.events) ev.push_back(slot(e));
            events.push_back(std::move(ev));
        }
        for (size_t i = 0; i < classes.size(); ++i) {
            kindreg_class_desc d{};
            d.name = slot(classes[i].name);
            d.create_type = slot(classes[i].create);
            pack_slot_set(&d.events, static_cast<uint32_t>(events[i].size()), events[i].empty() ? nullptr : events[i].data());
            descs.push_back(d);
        }
        pack_slot_set(&desc.classes, static_cast<uint32_t>(descs.size()), descs.empty() ? nullptr : descs.data());
    }
    static pack_slot slot(const std::string &s) {
        pack_slot p;
        pack_slot_set(&p, static_cast<uint32_t>(s.size()), s.empty() ? nullptr : s.data());
        return p;
    }
    std::vector<cls> classes;
    std::vector<std::vector<pack_slot>> events;
    std::vector<kindreg_class_desc> descs;
    kindreg_desc desc{};
};

PACK_RECORD_STATIC_AS(bad_name, "bad-name", 9, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_DEF_LIST_STATIC(defs_with_bad_name, &pack_type_ping, &bad_name);

TEST(Export, Refusals) {
    using C = desc_builder::cls;
    struct row {
        const char *what;
        std::vector<C> classes;
        std::string prefix;
        int32_t result;
        std::string line;
        const pack_def_list *defs = &rec_defs;
    };
    const std::vector<C> good = {{"camera", "cam_open", {"cam_frame"}}};
    const row rows[] = {
        {"no class", {}, "rec", -1, "invalid param."},
        {"empty prefix", good, "", -1, "invalid param."},
        {"prefix not an identifier", good, "9rec", -1, "prefix[9rec]"},
        {"prefix with a space", good, "re c", -1, "invalid param."},
        {"class name not an identifier", {{"cam-era", "cam_open", {}}}, "rec", -1, "invalid param."},
        {"empty class name", {{"", "cam_open", {}}}, "rec", -1, "invalid param."},
        {"create type not an identifier", {{"camera", "cam open", {}}}, "rec", -1, "invalid param."},
        {"event type not an identifier", {{"camera", "cam_open", {"cam*frame"}}}, "rec", -1, "invalid param."},
        {"two classes of one name", {{"camera", "cam_open", {}}, {"camera", "store_req", {}}}, "rec", -1, "invalid param."},
        {"a class named as the default", {{"rec_default", "cam_open", {}}}, "rec", -1, "invalid param."},
        {"two events of one symbol", {{"a_on", "cam_open", {"ping"}}, {"a", "store_req", {"on_ping"}}}, "rec", -1, "invalid param."},
        {"its create type as an event", {{"camera", "cam_open", {"cam_open"}}}, "rec", -1, "invalid param."},
        {"a record def not an identifier", good, "rec", -1, "invalid param.", &defs_with_bad_name},
        {"no def list", good, "rec", -1, "invalid param.", nullptr},
        {"unknown create type", {{"camera", "cam_opens", {}}}, "rec", -9, "create table failed at trans[camera]."},
        {"unknown event type", {{"camera", "cam_open", {"nothing"}}}, "rec", -9, "create table failed at trans[camera] event[nothing]."},
        {"an event twice", {{"camera", "cam_open", {"ping", "ping"}}}, "rec", -9, "create table failed at trans[camera] event[ping]."},
        {"one create type for two", {{"camera", "ping", {}}, {"probe", "ping", {}}}, "rec", -9, "create table failed at trans[probe]."},
    };
    std::vector<char> buf(1 << 16, 'x');
    for (const row &r : rows) {
        desc_builder d(r.classes);
        orvex_test::log_capture log;
        EXPECT_EQ(kindreg_export_as_cdata(r.defs, static_cast<uint32_t>(r.prefix.size()), r.prefix.data(), &d.desc,
                                          static_cast<uint32_t>(buf.size()), buf.data()),
                  r.result)
            << r.what;
        EXPECT_TRUE(log.has({"kindreg_export_as_cdata(def_list[", r.line})) << r.what;
        EXPECT_EQ(buf[0], '\0') << r.what;
    }
    desc_builder d(good);
    orvex_test::log_capture log;
    EXPECT_EQ(kindreg_export_as_cdata(&rec_defs, 3, "rec", nullptr, 100, buf.data()), -1);
    EXPECT_EQ(kindreg_export_as_cdata(&rec_defs, 3, "rec", &d.desc, 100, nullptr), -1);
    EXPECT_EQ(kindreg_export_as_cdata(&rec_defs, 3, nullptr, &d.desc, 100, buf.data()), -1);
    // The prefix is read up to its length only.
    EXPECT_GT(kindreg_export_as_cdata(&rec_defs, 3, "recXYZ", &d.desc, static_cast<uint32_t>(buf.size()), buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()).find("recXYZ"), std::string::npos);
}

} // namespace
