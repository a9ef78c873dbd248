// kindreg_export_as_cdata: a scratch registry built from a def list and
// class descriptions, printed as C text that defines the same records as
// constant data.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kindreg_internal.h"

namespace {

const char k_src[] = "src/frameworks/lib/orvex/kindreg/kindreg_export";

// Stands in for every handler while the scratch registry is built. Registration needs a non-null
// on_create and printing tests on_destroy for null, but the text names handlers by class and type,
// so this address never reaches it.
int placeholder(trans_obj *) { return 0; }

// Accepted names go unescaped into symbols and string literals, so only ASCII letters, digits and
// underscore pass, whatever the locale. "_a1" passes; "1a" fails on its first character, and so
// does an empty name.
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The view borrows the record's bytes and is not taken to end in a zero, which is why callers wrap
// it in std::string before handing it to a %s.
std::string_view view(const len_str &s) { return s.data ? std::string_view(s.data, s.len) : std::string_view(); }

// A lenstr slot of a description; false when its count has no bytes.
bool slot_text(const pack_slot &slot, std::string_view &out) {
    uint32_t n = pack_slot_counts(&slot);
    const char *p = static_cast<const char *>(pack_slot_ptr(&slot));
    if (n && !p) return false;
    // A zero count yields an empty view whatever the pointer is, and still counts as success;
    // check_args then refuses the empty name through is_identifier.
    out = n ? std::string_view(p, n) : std::string_view();
    return true;
}

// One class description as views into the bytes of desc, so it holds only while the caller's
// description does. check_args fills these and build reads them.
struct class_view {
    std::string_view name;
    std::string_view create_type;
    std::vector<std::string_view> events;
};

// Declared apart from its definition because GCC does not take the attribute on a definition. It
// makes the compiler check each call's arguments against the format.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: once to measure, once into the grown string. The first pass uses up ap, so the
// second needs the copy taken before it. Empty output or a formatting error leaves out unchanged.
void appendf(std::string &out, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = out.size();
        // The extra byte is for the zero vsnprintf writes, and the second resize drops it. With
        // "ab" in out and "cde" to add, n is 3 and at is 2: the string grows to 6, the zero lands
        // at index 5, and the size is cut to 5.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// One export: the arguments, the scratch table and the text so far.
class exporter {
public:
    // pfx_ is set before anything is checked: a null or zero-length prefix becomes an empty
    // string, which check_args refuses and fail can still print.
    exporter(const pack_def_list *defs, uint32_t prefix_len, const char *prefix, const kindreg_desc *desc,
             uint32_t buf_size, char *buf)
        : defs_(defs), prefix_len_(prefix_len), prefix_(prefix), desc_(desc), buf_size_(buf_size), buf_(buf),
          pfx_(prefix && prefix_len ? std::string(prefix, prefix_len) : std::string()) {}
    // Frees the scratch table on every way out, failures and exceptions included. The text holds
    // names, not pointers into the table, so nothing printed depends on it afterwards.
    ~exporter() {
        if (tbl_) kindreg_table_destroy(tbl_);
    }
    // A copy would share tbl_ and destroy it a second time.
    exporter(const exporter &) = delete;
    exporter &operator=(const exporter &) = delete;

    // Checks, builds, then prints into text_. The caller's buffer gets the text only once all of
    // it exists, so a failure never leaves a partial export there.
    int32_t run() {
        if (!check_args()) {
            fail(line_, "invalid param.");
            // Null buf or zero buf_size are among the refused arguments, so both are tested before
            // this write. The later failure path needs no test because check_args has passed by
            // then.
            if (buf_ && buf_size_) buf_[0] = '\0';
            return -1;
        }
        int32_t r = build();
        if (r == 0) r = print();
        if (r != 0) {
            buf_[0] = '\0';
            return r;
        }
        // put has kept the text at least one byte shorter than buf_size_, so the terminating zero
        // always has room.
        std::memcpy(buf_, text_.data(), text_.size());
        buf_[text_.size()] = '\0';
        return static_cast<int32_t>(text_.size());
    }

private:
    // The function's frame, then what failed.
    void fail(int line, const std::string &what) {
        if (!kindreg__log_on(1)) return;
        // The prefix is printed from pfx_ with its length, not from prefix_, which may be null
        // here.
        printf_ex("[%s] err: kindreg_export_as_cdata(def_list[%p], prefix_len[%ld], prefix[%.*s], desc[%p], "
                  "buf_size[%ld], buf[%p]) %s %s:%d\r\n",
                  mtime2s(nullptr, nullptr), static_cast<const void *>(defs_), static_cast<long>(prefix_len_),
                  static_cast<int>(pfx_.size()), pfx_.c_str(), static_cast<const void *>(desc_),
                  static_cast<long>(buf_size_), static_cast<void *>(buf_), what.c_str(), k_src, line);
    }

    bool check_args();
    int32_t build();
    int32_t print();

    // Appends block when it fits with the terminating zero.
    bool put(const std::string &block) {
        // The 1 reserves the terminating zero. With buf_size_ 10 and 6 bytes held, a block of 3
        // fits exactly (6+3+1) and one of 4 is refused. A refused block leaves text_ as it was.
        if (text_.size() + block.size() + 1 > buf_size_) return false;
        text_ += block;
        return true;
    }

    // Prefix "app" and class "user" give __app_trans_class__user. Declarations, definitions and
    // references must spell it alike; print_class also assembles this name by hand for the handler
    // of a create event, so change both together.
    std::string class_sym(const kindreg *c) const { return "__" + pfx_ + "_trans_class__" + std::string(view(c->name)); }
    std::string type_def_sym(const kindreg_type_def *e) const {
        return "__" + pfx_ + "_trans_class_type_def__" + std::string(view(e->name));
    }
    // The class whose list holds ev: the create event names it as handler.
    static const kindreg *owner(const kindreg_event *ev) {
        // link.cls has to be tested first: in an ordinary event the handler is the placeholder
        // function, not a class.
        return ev->link.cls ? ev->link.cls : static_cast<const kindreg *>(ev->handler);
    }
    // Prefix "app", class "user" and type "login" give __app_trans_class_event__user_on_login.
    // Going through owner gives create events, which carry no class in link.cls, the same form of
    // name.
    std::string event_sym(const kindreg_event *ev) const {
        return "__" + pfx_ + "_trans_class_event__" + std::string(view(owner(ev)->name)) + "_on_" +
               std::string(view(ev->name));
    }
    // The null form serves the default class, which has no create_def. For type "login" the result
    // is (struct pack_def *)&pack_type_login.
    static std::string def_ref(const pack_def *d) {
        return d ? "(struct pack_def *)&pack_type_" + std::string(view(d->name)) : "(struct pack_def *)0";
    }

    int32_t print_head();
    int32_t print_class(const kindreg *c);
    int32_t print_type_defs();
    int32_t print_hashes();
    int32_t print_table();

    const pack_def_list *defs_;
    uint32_t prefix_len_;
    const char *prefix_;
    const kindreg_desc *desc_;
    uint32_t buf_size_;
    char *buf_;
    std::string pfx_;
    // The source line run logs for refused arguments. check_args sets it once, so every refusal
    // there reports the same line.
    int line_ = 0;
    // Kept in the order of desc, which is also the order build registers them in after the default
    // class.
    std::vector<class_view> classes_;
    // Owned by this object and null until build has made it, which is why the destructor tests it.
    kindreg_table *tbl_ = nullptr;
    std::string text_;
};

// A macro so that __LINE__ is the line of the failing step. It calls the member fail, so it works
// only inside exporter's methods.
#define EXPORT_ERR(what) fail(__LINE__, what)

// Settles everything that can be judged from the arguments alone, before a table exists, and fills
// classes_ on the way. Whether a named type is really in the def list is left to build.
bool exporter::check_args() {
    line_ = __LINE__;
    if (!buf_ || buf_size_ == 0 || !desc_ || !prefix_ || !is_identifier(pfx_)) return false;
    // Has to come before the loop below, which reads the list and its defs by this build's
    // layouts.
    if (pack_def_list_check_ex(defs_, sizeof(pack_def_list), sizeof(pack_def), sizeof(pack_field)) != 0) return false;
    for (uint32_t i = 0; i < defs_->def_counts; ++i) {
        const pack_def *d = defs_->defs[i];
        // Only named records become types, so other defs may have a name that is no identifier.
        // build picks its types with the same condition; keep the two in step.
        if (d->kind == PACK_KIND_record && d->name.len && !is_identifier(view(d->name))) return false;
    }
    uint32_t count = pack_slot_counts(&desc_->classes);
    const auto *cd = static_cast<const kindreg_class_desc *>(pack_slot_ptr(&desc_->classes));
    // At least one described class is required; the default class alone cannot be exported.
    if (count == 0 || !cd) return false;
    // Symbols the text defines: a class each, and an event each per
    // (class, type, create or not); two records under one symbol would not
    // compile. The same event listed twice is left to the registration.
    std::map<std::string, std::string> symbols;
    // emplace leaves an existing entry alone, so a symbol passes when it is new or was claimed by
    // the same owner. The "class " and "event " prefixes keep apart the two kinds, whose printed
    // symbols differ.
    auto claim = [&symbols](const std::string &sym, const std::string &what) {
        auto [it, fresh] = symbols.emplace(sym, what);
        return fresh || it->second == what;
    };
    std::string default_name = pfx_ + "_default";
    // Claimed first so that a described class cannot take the name: with prefix "app", a class
    // "app_default" comes with owner "0", not "default", and is refused.
    claim("class " + default_name, "default");
    for (uint32_t i = 0; i < count; ++i) {
        class_view v;
        uint32_t nev = pack_slot_counts(&cd[i].events);
        const auto *ev = static_cast<const pack_slot *>(pack_slot_ptr(&cd[i].events));
        if (!slot_text(cd[i].name, v.name) || !slot_text(cd[i].create_type, v.create_type) || (nev && !ev)) return false;
        if (!is_identifier(v.name) || !is_identifier(v.create_type)) return false;
        std::string cname(v.name);
        // The owner is the index in desc, so a second class of the same name has a different owner
        // and is refused.
        if (!claim("class " + cname, std::to_string(i))) return false;
        if (!claim("event " + cname + "_on_" + std::string(v.create_type), std::to_string(i) + " create")) return false;
        for (uint32_t k = 0; k < nev; ++k) {
            std::string_view t;
            if (!slot_text(ev[k], t) || !is_identifier(t)) return false;
            // Different pairs can join into one symbol: class "a" with type "b_on_c" and class
            // "a_on_b" with type "c" both give a_on_b_on_c. Their owners differ by index, so the
            // second is refused.
            if (!claim("event " + cname + "_on_" + std::string(t), std::to_string(i) + " " + std::string(t)))
                return false;
            v.events.push_back(t);
        }
        classes_.push_back(std::move(v));
    }
    return true;
}

// Fills the table through the same entries an application calls at run time, so links, indexes and
// hash chains are worked out by the registry itself and printing only copies them. Any refusal
// ends the export with -9.
int32_t exporter::build() {
    tbl_ = kindreg_table_create();
    if (!tbl_) {
        EXPORT_ERR(std::string("create table failed."));
        return -9;
    }
    std::vector<const pack_def *> types;
    for (uint32_t i = 0; i < defs_->def_counts; ++i) {
        const pack_def *d = defs_->defs[i];
        if (d->kind == PACK_KIND_record && d->name.len) types.push_back(d);
    }
    // kindreg_reg_types treats a count of 0 as a bad argument, so an empty list skips the call.
    // Its 0 also covers names refused as duplicates, where the first def stays.
    if (!types.empty() && kindreg_reg_types(tbl_, static_cast<uint32_t>(types.size()), types.data()) != 0) {
        EXPORT_ERR(std::string("create table failed."));
        return -9;
    }
    std::string default_name = pfx_ + "_default";
    // A null create_def makes this the default class, whose name must exceed 9 characters: prefix
    // "ab" gives "ab_default" with 10, while a one-letter prefix gives only 9.
    if (!kindreg_reg(tbl_, static_cast<uint32_t>(default_name.size()), default_name.c_str(), nullptr, &placeholder,
                     nullptr, 0)) {
        EXPORT_ERR(std::string("create table failed at trans[") + default_name + "].");
        return -9;
    }
    for (const class_view &v : classes_) {
        std::string name(v.name);
        const pack_def *create = pack_def_get(defs_, v.create_type.data(), static_cast<uint32_t>(v.create_type.size()));
        // A class with events must have an on_destroy or kindreg_reg_event refuses it with -6; one
        // without events gets none and prints NULL. The user size can stay 0 because the text
        // computes it with sizeof.
        kindreg *cls = create ? kindreg_reg(tbl_, static_cast<uint32_t>(v.name.size()), v.name.data(), create,
                                            &placeholder, v.events.empty() ? nullptr : &placeholder, 0)
                              : nullptr;
        if (!cls) {
            EXPORT_ERR(std::string("create table failed at trans[") + name + "].");
            return -9;
        }
        for (std::string_view t : v.events) {
            const pack_def *d = pack_def_get(defs_, t.data(), static_cast<uint32_t>(t.size()));
            // An event listed twice for a class gets past check_args and stops here, as
            // kindreg_reg_event returns -4 for the second.
            if (!d || kindreg_reg_event(cls, d, &placeholder) != 0) {
                EXPORT_ERR(std::string("create table failed at trans[") + name + "] event[" + std::string(t) + "].");
                return -9;
            }
        }
    }
    return 0;
}

// The head comes first because the records point at each other in rings, so each symbol must be
// declared before any initialiser uses it. The lists are circular: loops here run by count, as no
// null ends them.
int32_t exporter::print() {
    if (int32_t r = print_head(); r != 0) return r;
    const kindreg *c = tbl_->classes.list;
    for (uint32_t i = 0; i < tbl_->classes.count; ++i, c = c->link.next)
        if (int32_t r = print_class(c); r != 0) return r;
    if (int32_t r = print_type_defs(); r != 0) return r;
    if (int32_t r = print_hashes(); r != 0) return r;
    return print_table();
}

// Writes the declarations without initialisers, which C accepts as tentative definitions completed
// later in the text. Type and qualifiers must agree with the later definition of the same symbol.
int32_t exporter::print_head() {
    const char *p = pfx_.c_str();
    std::string b;
    appendf(b, "static const struct kindreg_table                    __%s_trans_class_table;\r\n", p);
    appendf(b, "static const struct mhash_table sysglue_declspec            __%s_trans_class_type_defs_tbl;\r\n", p);
    // The array size comes from the live table, and print_hashes reads the same field for the
    // definition; two different sizes would be conflicting declarations.
    appendf(b,
            "static const struct kindreg_type_def sysglue_declspec  *const __%s_trans_class_type_defs_tbl_buckets[%ld];\r\n",
            p, static_cast<long>(tbl_->type_defs_hash->head->bucket_count));
    appendf(b, "static const struct mhash_table sysglue_declspec            __%s_trans_class_events_tbl;\r\n", p);
    appendf(b, "static const struct kindreg_event sysglue_declspec     *const __%s_trans_class_events_tbl_buckets[%ld];\r\n",
            p, static_cast<long>(tbl_->events_hash->head->bucket_count));
    b += "\r\n";
    // The defs are the application's, under the symbols PACK_RECORD gives.
    std::vector<const pack_def *> named;
    // Compares by address, so a def that serves as a type and in several events is declared once.
    // The search is linear over the defs collected so far.
    auto name_def = [&named](const pack_def *d) {
        for (const pack_def *n : named)
            if (n == d) return;
        named.push_back(d);
    };
    const kindreg_type_def *e = tbl_->type_defs.list;
    for (uint32_t i = 0; i < tbl_->type_defs.count; ++i, e = e->next) name_def(e->def);
    const kindreg *c = tbl_->classes.list;
    for (uint32_t i = 0; i < tbl_->classes.count; ++i, c = c->link.next) {
        const kindreg_event *ev = c->events.list;
        for (uint32_t k = 0; k < c->events.count; ++k, ev = ev->link.next) name_def(ev->def);
    }
    if (!named.empty()) {
        // Gives the defs C linkage when the text is included from C++, so the references match
        // symbols defined from C.
        b += "#ifdef __cplusplus\r\nextern \"C\" {\r\n#endif\r\n";
        for (const pack_def *d : named)
            appendf(b, "extern const struct pack_def pack_type_%s;\r\n", std::string(view(d->name)).c_str());
        b += "#ifdef __cplusplus\r\n}\r\n#endif\r\n\r\n";
    }
    if (!put(b)) {
        EXPORT_ERR(std::string("buf overflow for main struct."));
        return -8;
    }
    e = tbl_->type_defs.list;
    for (uint32_t i = 0; i < tbl_->type_defs.count; ++i, e = e->next) {
        std::string d;
        appendf(d, "static const struct kindreg_type_def sysglue_declspec   %s;\r\n", type_def_sym(e).c_str());
        if (!put(d)) {
            EXPORT_ERR(std::string("buf overflow for trans-class-def[") + std::string(view(e->name)) + "].");
            return -8;
        }
    }
    if (!put("\r\n")) {
        EXPORT_ERR(std::string("buf overflow for main struct."));
        return -8;
    }
    c = tbl_->classes.list;
    for (uint32_t i = 0; i < tbl_->classes.count; ++i, c = c->link.next) {
        std::string cname(view(c->name));
        std::string d;
        appendf(d, "static const struct kindreg sysglue_declspec            %s;\r\n", class_sym(c).c_str());
        if (!put(d)) {
            EXPORT_ERR(std::string("buf overflow for trans-class[") + cname + "].");
            return -8;
        }
        const kindreg_event *ev = c->events.list;
        for (uint32_t k = 0; k < c->events.count; ++k, ev = ev->link.next) {
            d.clear();
            appendf(d, "static const struct kindreg_event sysglue_declspec      %s;\r\n", event_sym(ev).c_str());
            if (!put(d)) {
                EXPORT_ERR(std::string("buf overflow for trans-class[") + cname + "] event[" + std::string(view(ev->name)) + "].");
                return -8;
            }
        }
        if (!put("\r\n")) {
            EXPORT_ERR(std::string("buf overflow for trans-class[") + cname + "].");
            return -8;
        }
    }
    return 0;
}

int32_t exporter::print_class(const kindreg *c) {
    std::string cname(view(c->name));
    const char *n = cname.c_str();
    bool is_default = c == tbl_->classes.default_class;
    // Exactly the default class may lack a create_def. The check also protects the handler line
    // below, which reads create_def's name for every other class.
    if (is_default != !c->create_def) {
        EXPORT_ERR(std::string("inner error at trans-class[") + n + "].");
        return -2;
    }
    std::string b = "\r\n";
    appendf(b, "/*-------------------%s-----------------------*/\r\n", is_default ? "default" : "");
    appendf(b, "static const struct kindreg sysglue_declspec      %s = \r\n{\r\n", class_sym(c).c_str());
    b += "    { 't','r','c','l',' ',' ',' ',' ' },\r\n";
    // next and prev are printed as symbols, so the ring is rebuilt by the linker; a class alone in
    // its table would point at itself. The casts drop the const of the exported records.
    appendf(b, "    { (struct kindreg*)&%s, (struct kindreg*)&%s, (struct kindreg_table*)&__%s_trans_class_table, %ld },\r\n",
            class_sym(c->link.next).c_str(), class_sym(c->link.prev).c_str(), pfx_.c_str(),
            static_cast<long>(c->link.index));
    appendf(b, "    len_str_def_const(\"%s\"),\r\n", n);
    appendf(b, "    %s,\r\n", def_ref(c->create_def).c_str());
    // Left as an expression for the compiler of the text, since the size of the application's
    // struct is not known here.
    appendf(b, "    sizeof(struct %s_trans) - sizeof(struct trans_obj),\r\n", n);
    // Class "user" created by type "login" gets user_on_login; the default class of prefix "app"
    // gets app_default_on_msg.
    appendf(b, "    %s%s_on_%s,\r\n", "(kindreg_on_event)&", n,
            is_default ? "msg" : std::string(view(c->create_def->name)).c_str());
    if (c->on_destroy)
        appendf(b, "    (kindreg_on_event)&%s_on_destroy,\r\n", n);
    else
        b += "    NULL,\r\n";
    if (c->on_default)
        appendf(b, "    (kindreg_on_event)&%s_on_default,\r\n", n);
    else
        b += "    NULL,\r\n";
    appendf(b, "    { %ld, ( struct kindreg_event* )%s }\r\n};\r\n", static_cast<long>(c->events.count),
            c->events.list ? ("&" + event_sym(c->events.list)).c_str() : "NULL");
    if (!put(b)) {
        EXPORT_ERR(std::string("buf overflow for trans-class[") + n + "].");
        return -8;
    }
    const kindreg_event *ev = c->events.list;
    for (uint32_t k = 0; k < c->events.count; ++k, ev = ev->link.next) {
        std::string tname(view(ev->name));
        std::string e;
        appendf(e, "static const struct kindreg_event sysglue_declspec %s = \r\n{\r\n", event_sym(ev).c_str());
        // Carries over the chain of events sharing a bucket. The bucket array names only the first
        // of them, so the others are reached through this pointer alone.
        appendf(e, "    ( struct kindreg_event * )%s,\r\n",
                ev->hash_next ? ("&" + event_sym(ev->hash_next)).c_str() : "NULL");
        appendf(e, "    { ( struct kindreg_event * )&%s, ( struct kindreg_event * )&%s, ( struct kindreg * )%s },\r\n",
                event_sym(ev->link.next).c_str(), event_sym(ev->link.prev).c_str(),
                ev->link.cls ? ("&" + class_sym(ev->link.cls)).c_str() : "NULL");
        appendf(e, "    len_str_def_const(\"%s\"),\r\n", tname.c_str());
        appendf(e, "    %s,\r\n", def_ref(ev->def).c_str());
        // The handler field holds a function for an ordinary event and the class to create for a
        // create event. The second form spells out the class symbol and must match class_sym.
        if (ev->link.cls)
            appendf(e, "    ( void * )&%s%s%s%s\r\n};\r\n", n, "_on_", tname.c_str(), "");
        else
            appendf(e, "    ( void * )&%s%s%s%s\r\n};\r\n", "__", pfx_.c_str(), "_trans_class__", n);
        if (!put(e)) {
            EXPORT_ERR(std::string("buf overflow for trans[") + n + "] event[" + tname + "].");
            return -8;
        }
    }
    return 0;
}

// The initialiser is positional, so these lines must follow the field order of struct
// kindreg_type_def: hash_next, next, prev, name, def.
int32_t exporter::print_type_defs() {
    const kindreg_type_def *e = tbl_->type_defs.list;
    for (uint32_t i = 0; i < tbl_->type_defs.count; ++i, e = e->next) {
        std::string name(view(e->name));
        std::string b;
        appendf(b, "static const struct kindreg_type_def sysglue_declspec  %s = \r\n{\r\n", type_def_sym(e).c_str());
        appendf(b, "    ( struct kindreg_type_def * )%s,\r\n",
                e->hash_next ? ("&" + type_def_sym(e->hash_next)).c_str() : "NULL");
        appendf(b, "    ( struct kindreg_type_def * )&%s,\r\n", type_def_sym(e->next).c_str());
        appendf(b, "    ( struct kindreg_type_def * )&%s,\r\n", type_def_sym(e->prev).c_str());
        appendf(b, "    len_str_def_const(\"%s\"),\r\n", name.c_str());
        appendf(b, "    %s\r\n};\r\n", def_ref(e->def).c_str());
        if (!put(b)) {
            EXPORT_ERR(std::string("buf overflow for kindreg-type-def definition[") + name + "].");
            return -8;
        }
    }
    return 0;
}

// Entries are printed in the buckets the scratch tables put them in and are not hashed again. The
// hash and compare functions named in the text must therefore agree with the ones those tables
// used, or lookups in the compiled table would miss.
int32_t exporter::print_hashes() {
    const char *p = pfx_.c_str();
    auto hash_head = [p](std::string &b, const char *name, const mhash_table *h, const char *get_value,
                         const char *compare, const char *key_offset, const char *elem) {
        appendf(b, "static const struct mhash_table sysglue_declspec  __%s_trans_class_%s = \r\n{\r\n", p, name);
        b += "    { 'h','a','s','h',' ',' ',' ',' ' },\r\n";
        // The table points at the head embedded in its own record, so one constant object holds
        // both.
        appendf(b, "    ( struct mhash_table_head * )&__%s_trans_class_%s.head_inner,\r\n", p, name);
        appendf(b, "    (void**)&__%s_trans_class_%s_buckets[0],\r\n", p, name);
        appendf(b, "    0,\r\n    %s,\r\n    %s,\r\n    NULL,\r\n    NULL,\r\n", get_value, compare);
        b += "    {\r\n        { 'h', 's', 'h', 'd',' ',' ',' ',' ' },\r\n        0,\r\n";
        appendf(b, "        %s,\r\n", key_offset);
        appendf(b, "        (unsigned long)&((struct %s*)0)->hash_next,\r\n", elem);
        appendf(b, "        %ld,\r\n        %ld\r\n    }\r\n};\r\n", static_cast<long>(h->head->bucket_count),
                static_cast<long>(h->head->count));
    };
    const mhash_table *th = tbl_->type_defs_hash;
    std::string b;
    // The key of a type def is its name, hence that field's offset. The events table below passes
    // 0 because an event is its own key.
    hash_head(b, "type_defs_tbl", th, "(mhash_get_value)&hash_get_value_by_len_string",
              "(mhash_compare)&hash_compare_by_len_string", "(unsigned long)&((struct kindreg_type_def*)0)->name",
              "kindreg_type_def");
    appendf(b, "static const struct kindreg_type_def sysglue_declspec * const __%s_trans_class_type_defs_tbl_buckets[%ld] = \r\n{\r\n",
            p, static_cast<long>(th->head->bucket_count));
    // Every bucket is written, empty ones as NULL, because an entry's position in the array is its
    // bucket number. With 3 buckets a comma follows the first two only.
    for (unsigned long i = 0; i < th->head->bucket_count; ++i) {
        const auto *e = static_cast<const kindreg_type_def *>(th->buckets[i]);
        const char *sep = i + 1 < th->head->bucket_count ? "," : "";
        if (e)
            appendf(b, "    %s%s%s%s%s\r\n", "( struct kindreg_type_def * )", "&", type_def_sym(e).c_str(), "", sep);
        else
            appendf(b, "    %s%s%s%s%s\r\n", "NULL", "", "", "", sep);
    }
    b += "};\r\n\r\n";
    if (!put(b)) {
        EXPORT_ERR(std::string("buf overflow for type-defs-tbl."));
        return -8;
    }
    const mhash_table *eh = tbl_->events_hash;
    // put has already copied the previous block, so the string can be reused once emptied.
    b.clear();
    hash_head(b, "events_tbl", eh, "(mhash_get_value)&kindreg_event_hash_get_value",
              "(mhash_compare)&kindreg_event_hash_comp", "0", "kindreg_event");
    appendf(b, "static const struct kindreg_event sysglue_declspec * const __%s_trans_class_events_tbl_buckets[%ld] = \r\n{\r\n",
            p, static_cast<long>(eh->head->bucket_count));
    for (unsigned long i = 0; i < eh->head->bucket_count; ++i) {
        const auto *ev = static_cast<const kindreg_event *>(eh->buckets[i]);
        const char *sep = i + 1 < eh->head->bucket_count ? "," : "";
        // The cast is printed in both cases, so an empty bucket reads (struct kindreg_event
        // *)NULL.
        appendf(b, "    (struct kindreg_event *)%s%s%s%s%s%s%s\r\n", ev ? "&" : "NULL", ev ? event_sym(ev).c_str() : "",
                "", "", "", "", sep);
    }
    b += "};\r\n\r\n";
    if (!put(b)) {
        EXPORT_ERR(std::string("buf overflow when export trans-class-events-tbl."));
        return -8;
    }
    return 0;
}

int32_t exporter::print_table() {
    const char *p = pfx_.c_str();
    std::string b;
    appendf(b, "static const struct kindreg_table sysglue_declspec __%s_trans_class_table = \r\n{\r\n", p);
    // The sizes are written as sizeof, so they are those of the build that compiles the text,
    // which is what kindreg_table_check_ex compares. The 0 is the dynamic field and marks the
    // table as not made at run time.
    b += "    { 't','r','c','t',' ',' ',' ',' ' },\r\n    sizeof(struct kindreg_table),\r\n"
         "    sizeof(struct kindreg),\r\n    0,\r\n";
    const kindreg *dc = tbl_->classes.default_class;
    // Takes the default class, the count and the head of the ring in the field order of the inner
    // classes block. The count includes the default class.
    appendf(b, "    { (struct kindreg*)%s, %ld, (struct kindreg*)%s },\r\n", dc ? ("&" + class_sym(dc)).c_str() : "NULL",
            static_cast<long>(tbl_->classes.count),
            tbl_->classes.list ? ("&" + class_sym(tbl_->classes.list)).c_str() : "NULL");
    appendf(b, "    { %ld, (struct kindreg_type_def*)%s },\r\n", static_cast<long>(tbl_->type_defs.count),
            tbl_->type_defs.list ? ("&" + type_def_sym(tbl_->type_defs.list)).c_str() : "NULL");
    appendf(b, "    ( struct mhash_table * )&__%s_trans_class_type_defs_tbl,\r\n", p);
    appendf(b, "    ( struct mhash_table * )&__%s_trans_class_events_tbl\r\n};\r\n", p);
    if (!put(b)) {
        EXPORT_ERR(std::string("buf overflow for main struct."));
        return -8;
    }
    return 0;
}

} // namespace

// The function try block covers the exporter's construction as well as run. When an exception
// reaches the handler, e has already been destroyed and the scratch table freed with it.
extern "C" int32_t kindreg_export_as_cdata(const pack_def_list *def_list, uint32_t prefix_len, const char *prefix,
                                           const kindreg_desc *desc, uint32_t buf_size, char *buf) try {
    exporter e(def_list, prefix_len, prefix, desc, buf_size, buf);
    return e.run();
} KINDREG__CATCH(-9)
