// The configuration's buffer form: encoding the text form of a reading into
// the six typed buffers of a segment and back, and the source data that say
// what the reading came from. Watch: a buffer comes from shared memory or a
// peer; its decoding checks every count and field before it uses them.
#include "config/ConfigSegmentForm.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "config/ConfigStringContainer.h"
#include "config/CvCluster.h"
#include "sdo/ArrayElement.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"

namespace {

constexpr char kLocalEntry[] = "local";
// Depth counts from 0: the local entry is 0, a stanza inside it 1, a sub-stanza of that 2, so what
// the reader makes fits. The limit bounds the recursion of Unflattener::stanza on decoded words.
constexpr int kMaxStanzaDepth = 4;

const char* buffer_word(int buffer) {
    switch (buffer) {
        case CLASS_BUFFER: return "class";
        case USER_BUFFER: return "user";
        case GROUP_BUFFER: return "group";
        case MACHINE_GROUP_BUFFER: return "machine_group";
        case CLUSTER_BUFFER: return "cluster";
        default: return "";
    }
}

// Writes a stanza as a flat run of words: type, name, file, line, the entry count, four words an
// entry, the sub-stanza count, then each sub-stanza the same way. A stanza with one entry and no
// sub-stanzas takes 5 + 4 + 1 = 10 words. Unflattener::stanza reads this exact order, so the two
// have to change together.
void flatten(const ConfigStanza& s, Vector<string>& out) {
    out.insert(s.type);
    out.insert(s.name);
    out.insert(s.file);
    out.insert(string(std::to_string(s.line).c_str()));
    out.insert(string(std::to_string(s.entries.size()).c_str()));
    for (const ConfigEntry& e : s.entries) {
        out.insert(e.keyword);
        out.insert(e.value);
        out.insert(e.file);
        out.insert(string(std::to_string(e.line).c_str()));
    }
    out.insert(string(std::to_string(s.substanzas.size()).c_str()));
    for (const ConfigStanza& sub : s.substanzas) flatten(sub, out);
}

// Reads back what flatten wrote, from `at`; false on anything malformed.
class Unflattener {
public:
    explicit Unflattener(const Vector<string>& words) : words(words) {}

    // Appends to s, which therefore has to start empty, and may leave it partly filled when it
    // answers false.
    bool stanza(ConfigStanza& s, int depth) {
        long entries = 0, subs = 0;
        if (depth > kMaxStanzaDepth || !word(s.type) || !word(s.name) || !word(s.file) || !number(s.line) ||
            !count(entries))
            return false;
        for (long i = 0; i < entries; ++i) {
            ConfigEntry e;
            if (!word(e.keyword) || !word(e.value) || !word(e.file) || !number(e.line)) return false;
            s.entries.push_back(std::move(e));
        }
        if (!count(subs)) return false;
        for (long i = 0; i < subs; ++i) {
            ConfigStanza sub;
            if (!stanza(sub, depth + 1)) return false;
            s.substanzas.push_back(std::move(sub));
        }
        return true;
    }
    bool at_end() const { return at == words.size(); }

private:
    bool word(string& w) {
        if (at >= words.size()) return false;
        w = words[at++];
        return true;
    }
    bool number(int& n) {
        string w;
        if (!word(w)) return false;
        char* end = nullptr;
        const long v = std::strtol(w.data(), &end, 10);
        // Refuses an empty word, trailing characters such as the x in 12x, and values outside 0 to
        // 2147483647, so the cast to int loses nothing.
        if (!w.length() || *end || v < 0 || v > 0x7fffffff) return false;
        n = static_cast<int>(v);
        return true;
    }
    // A count can never exceed the words left.
    bool count(long& n) {
        int v = 0;
        // The count word itself is already taken: after 5 of 10 words, 5 are left, and a count of
        // 6 is refused before a loop starts on it.
        if (!number(v) || v > words.size() - at) return false;
        n = v;
        return true;
    }

    const Vector<string>& words;
    int at = 0;
};

// Builds one buffer: the route word in the constructor, a key and a body for each entry, then
// finish. The first failure clears ok, after which entry does nothing, so callers need to check
// only finish.
class BufferWriter {
public:
    explicit BufferWriter(unsigned int route_word) : stream(XDR_ENCODE) { ok = stream.route(route_word); }

    void entry(const string& name, const ConfigStanza& s, const char* what) {
        if (!ok) return;
        std::unique_ptr<Element> key(Element::allocate_string(name));
        if (!stream.route(key.get())) {
            fail("key", what, name);
            return;
        }
        Vector<string> words;
        flatten(s, words);
        ArrayElement body(words);
        if (!stream.route(body)) fail("object", what, name);
    }

    bool finish(std::vector<char>& out, string& error) {
        if (ok) {
            // The decoder stops at the first key that is not a string, which is what this integer
            // is for. The record is closed before the bytes are copied out.
            std::unique_ptr<Element> end(Element::allocate_int(-1));
            ok = stream.route(end.get()) && stream.endofrecord(1);
        }
        if (!ok) {
            error = why.length() ? why : string("cannot end a configuration buffer");
            return false;
        }
        out.assign(stream.memory_data(), stream.memory_data() + stream.memory_size());
        return true;
    }

private:
    void fail(const char* part, const char* what, const string& name) {
        ok = false;
        why.sprintf("Error routing %s %s, %s, into buffer.", what, part, name.data());
    }

    CvStream stream;
    bool ok;
    string why;
};

bool is_default(const ConfigStanza& s) { return s.name == "default"; }

// The stanzas of `word`, the default one first, the others in file order.
std::vector<const ConfigStanza*> stanzas_of(const RawConfig& raw, const char* word) {
    std::vector<const ConfigStanza*> found;
    for (const ConfigStanza& s : raw.stanzas)
        if (s.type == word && is_default(s)) found.push_back(&s);
    for (const ConfigStanza& s : raw.stanzas)
        if (s.type == word && !is_default(s)) found.push_back(&s);
    return found;
}

const char* object_name(int buffer) {
    switch (buffer) {
        case CLASS_BUFFER: return "CvClass";
        case USER_BUFFER: return "CvUser";
        case GROUP_BUFFER: return "CvGroup";
        case MCLUSTER_BUFFER: return "CvMCluster";
        case MACHINE_GROUP_BUFFER: return "CvMachineGroup";
        default: return "CvCluster";
    }
}

// The local cluster's entry: the global keywords, with the stanzas that
// belong to no buffer of their own as its sub-stanzas.
ConfigStanza local_entry(const RawConfig& raw) {
    ConfigStanza local;
    local.type = kLocalEntry;
    local.name = kLocalEntry;
    local.entries = raw.globals;
    // A class stanza is left out here because it has its own buffer, while a machine stanza
    // matches no buffer word and is copied in. The file and line of the local entry stay empty and
    // 0, which the decoder accepts.
    for (const ConfigStanza& s : raw.stanzas) {
        bool own_buffer = false;
        for (int b = 0; b < kConfigBufferCount; ++b)
            if (s.type == buffer_word(b)) own_buffer = true;
        if (!own_buffer) local.substanzas.push_back(s);
    }
    return local;
}

// A multicluster record: the cluster stanza's name with the keywords that
// make the record.
ConfigStanza mcluster_record(const ConfigStanza& cluster) {
    // Other keywords are left out; nothing is lost by that, because the whole cluster stanza also
    // travels in the cluster buffer.
    ConfigStanza record;
    record.type = "mcluster";
    record.name = cluster.name;
    record.file = cluster.file;
    record.line = cluster.line;
    for (const ConfigEntry& e : cluster.entries) {
        const char* k = e.keyword.data();
        if (stricmp(k, "MAIN_SCALE_ACROSS_CLUSTER") == 0 || stricmp(k, "ALLOW_SCALE_ACROSS_JOBS") == 0 ||
            stricmp(k, "CENTRAL_MANAGER_LIST") == 0 || stricmp(k, "LOCAL") == 0)
            record.entries.push_back(e);
    }
    return record;
}

}  // namespace

CV_Type config_buffer_type(int buffer) {
    switch (buffer) {
        case CLASS_BUFFER: return CV_ClassType;
        case USER_BUFFER: return CV_UserType;
        case GROUP_BUFFER: return CV_GroupType;
        case MCLUSTER_BUFFER: return CV_MClusterType;
        case MACHINE_GROUP_BUFFER: return CV_MachineGroupType;
        default: return CV_ClusterType;
    }
}

bool encode_config_buffers(const RawConfig& raw, unsigned int route_word, std::vector<std::vector<char>>& out,
                           string& why) {
    // From here on out has six buffers; after a failure the failing one and those behind it are
    // empty.
    out.assign(kConfigBufferCount, {});
    for (int b = 0; b < kConfigBufferCount; ++b) {
        BufferWriter writer(route_word);
        if (b == MCLUSTER_BUFFER) {
            for (const ConfigStanza* s : stanzas_of(raw, "cluster"))
                if (!is_default(*s)) writer.entry(s->name, mcluster_record(*s), object_name(b));
        } else {
            for (const ConfigStanza* s : stanzas_of(raw, buffer_word(b))) writer.entry(s->name, *s, object_name(b));
        }
        // Written even when there are no globals, because decode_config_buffers refuses a set
        // without this entry.
        if (b == CLUSTER_BUFFER) writer.entry(string(kLocalEntry), local_entry(raw), object_name(b));
        if (!writer.finish(out[b], why)) return false;
    }
    return true;
}

bool decode_config_buffer(const std::vector<char>& bytes, std::vector<std::pair<string, ConfigStanza>>& entries,
                          string& why) {
    CvStream in(bytes.data(), bytes.size());
    unsigned int route_word = 0;
    if (!in.route(route_word)) {
        why = "a configuration buffer without its route word";
        return false;
    }
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(in, key) || !key) {
            why = "Cannot route a stanza name";
            return false;
        }
        // Takes hold of the key at once, so each return below releases it through deallocate; the
        // body is held likewise.
        std::unique_ptr<Element, void (*)(Element*)> held(key, [](Element* e) { e->deallocate(); });
        if (key->type() != CV_StringType) return true;  // the end element
        string name;
        key->to_string(name);
        Element* body = nullptr;
        if (!Element::route_decode(in, body) || !body) {
            why.sprintf("Cannot route stanza %s", name.data());
            return false;
        }
        std::unique_ptr<Element, void (*)(Element*)> held_body(body, [](Element* e) { e->deallocate(); });
        auto* array = dynamic_cast<ArrayElement*>(body);
        ConfigStanza s;
        if (!array || array->element_type() != CV_StringType) {
            why.sprintf("Cannot route stanza %s", name.data());
            return false;
        }
        Unflattener reader(array->get());
        // Three things have to hold: the words form a stanza, none are left over, and the stanza's
        // own name equals the key it was filed under.
        if (!reader.stanza(s, 0) || !reader.at_end() || s.name != name) {
            why.sprintf("Cannot route stanza %s", name.data());
            return false;
        }
        entries.emplace_back(name, std::move(s));
    }
}

// Gathers the buffers into one RawConfig. Stanzas come back grouped by buffer, so the order
// between kinds in the files is not kept; within a kind it survives, apart from defaults moved
// ahead by the encoder. raw.files stays empty, as no buffer carries it. After a false answer raw
// may hold part of the reading.
bool decode_config_buffers(const std::vector<std::pair<CV_Type, std::vector<char>>>& buffers, RawConfig& raw,
                           string& why) {
    raw = RawConfig();
    bool have_local = false;
    for (const auto& [type, bytes] : buffers) {
        std::vector<std::pair<string, ConfigStanza>> entries;
        if (!decode_config_buffer(bytes, entries, why)) return false;
        // Reached only after decoding, so a malformed multicluster buffer still fails the whole
        // set although its entries are dropped.
        if (type == CV_MClusterType) continue;  // made again from the cluster stanzas
        for (auto& [name, s] : entries) {
            if (s.type == kLocalEntry) {
                // The local entry is valid once, and only in the cluster buffer; a second one
                // would overwrite the globals taken from the first.
                if (type != CV_ClusterType || have_local) {
                    why = "a misplaced local cluster entry";
                    return false;
                }
                have_local = true;
                raw.globals = std::move(s.entries);
                // Undoes local_entry: the stanzas nested for the journey become top-level ones
                // again, while their own sub-stanzas stay inside them.
                for (ConfigStanza& sub : s.substanzas) raw.stanzas.push_back(std::move(sub));
                continue;
            }
            if (config_buffer_type(CLASS_BUFFER) != type && type != CV_UserType && type != CV_GroupType &&
                type != CV_MachineGroupType && type != CV_ClusterType) {
                why = "a buffer of an unknown type";
                return false;
            }
            raw.stanzas.push_back(std::move(s));
        }
    }
    if (!have_local) {
        why = "no local cluster entry";
        return false;
    }
    return true;
}

namespace {

bool encode_container(ConfigStringContainer& c, unsigned int route_word, std::vector<char>& out) {
    CvStream stream(XDR_ENCODE);
    if (!stream.route(route_word) || !stream.route(static_cast<Element&>(c)) || !stream.endofrecord(1)) return false;
    out.assign(stream.memory_data(), stream.memory_data() + stream.memory_size());
    return true;
}

}  // namespace

bool encode_config_strings(const RawConfig& raw, unsigned int route_word, std::vector<char>& statements,
                           std::vector<char>& expressions, string& why) {
    ConfigStringContainer non_expandable, expandable;
    const KeywordTable& table = CvCluster::keyword_table();
    for (const ConfigEntry& e : raw.globals) {
        // A keyword the cluster table does not know gives index -1 and goes with the statements;
        // testing the index first keeps -1 from reaching specs.
        const int index = table.find(e.keyword.data());
        if (index >= 0 && table.specs[index].kind == KW_EXPR)
            expandable.addExpression(e.keyword, e.value);
        else
            non_expandable.addStatement(e.keyword, e.value);
    }
    if (!encode_container(non_expandable, route_word, statements)) {
        why = "Error routing globalNonExpandableConfigStrings into buffer.";
        return false;
    }
    if (!encode_container(expandable, route_word, expressions)) {
        why = "Error routing globalExpandableConfigStrings into buffer.";
        return false;
    }
    return true;
}

bool decode_config_strings(const std::vector<char>& bytes, ConfigStringContainer& into) {
    CvStream in(bytes.data(), bytes.size());
    unsigned int route_word = 0;
    Element* e = &into;
    return in.route(route_word) && Element::route_decode(in, e);
}

ConfigSourceData ConfigSourceData::of(const string& config_path, const std::vector<string>& paths) {
    ConfigSourceData data;
    data.config_path = config_path;
    for (const string& path : paths) {
        File f;
        f.path = path;
        struct stat st {};
        // A path that stat cannot reach is still listed, with exists false and zeros, so the data
        // differ once the file appears. stat follows symbolic links, so dev and ino are those of
        // the target.
        if (stat(path.data(), &st) == 0) {
            f.exists = true;
            f.dev = st.st_dev;
            f.ino = st.st_ino;
            f.size = st.st_size;
            f.mtime_sec = st.st_mtim.tv_sec;
            f.mtime_nsec = st.st_mtim.tv_nsec;
        }
        data.files.push_back(f);
    }
    return data;
}

// Files are compared pairwise by position, so the same files in another order count as different.
// The device and inode can tell a file replaced by a rename from the old one even when size and
// times agree.
bool ConfigSourceData::operator==(const ConfigSourceData& o) const {
    if (!(config_path == o.config_path) || files.size() != o.files.size()) return false;
    for (size_t i = 0; i < files.size(); ++i) {
        const File &a = files[i], &b = o.files[i];
        if (!(a.path == b.path) || a.exists != b.exists || a.dev != b.dev || a.ino != b.ino || a.size != b.size ||
            a.mtime_sec != b.mtime_sec || a.mtime_nsec != b.mtime_nsec)
            return false;
    }
    return true;
}

namespace {

// One walk serves both directions: encoding writes the path and count from d, decoding fills them,
// and each handles the fields of one file in the direction of its stream.
template <class F>
bool route_source(CvStream& s, ConfigSourceData& d, F&& each) {
    int count = static_cast<int>(d.files.size());
    if (!s.route(d.config_path) || !s.route(count)) return false;
    if (s.decoding()) {
        // The count comes from the bytes, so it is checked before assign allocates that many
        // files.
        if (!s.count_within_limit(count, "configuration source files")) return false;
        d.files.assign(count, {});
    }
    for (auto& f : d.files)
        if (!each(f)) return false;
    return true;
}

}  // namespace

std::vector<char> ConfigSourceData::encode() const {
    CvStream out(XDR_ENCODE);
    ConfigSourceData copy = *this;
    auto each = [&](File& f) {
        // The system types go through long and exists through int, so decode has to use the same
        // types in the same order: path, dev, ino, size, seconds, nanoseconds, exists.
        long dev = static_cast<long>(f.dev), ino = static_cast<long>(f.ino), size = f.size;
        int exists = f.exists;
        return out.route(f.path) && out.route(dev) && out.route(ino) && out.route(size) && out.route(f.mtime_sec) &&
               out.route(f.mtime_nsec) && out.route(exists);
    };
    if (!route_source(out, copy, each) || !out.endofrecord(1)) return {};
    return std::vector<char>(out.memory_data(), out.memory_data() + out.memory_size());
}

// Overwrites this object as it goes, so after a false answer config_path and files may be partly
// filled.
bool ConfigSourceData::decode(const std::vector<char>& bytes) {
    CvStream in(bytes.data(), bytes.size());
    auto each = [&](File& f) {
        long dev = 0, ino = 0, size = 0;
        int exists = 0;
        if (!(in.route(f.path) && in.route(dev) && in.route(ino) && in.route(size) && in.route(f.mtime_sec) &&
              in.route(f.mtime_nsec) && in.route(exists)))
            return false;
        f.dev = static_cast<dev_t>(dev);
        f.ino = static_cast<ino_t>(ino);
        f.size = size;
        f.exists = exists != 0;
        return true;
    };
    return route_source(in, *this, each);
}
