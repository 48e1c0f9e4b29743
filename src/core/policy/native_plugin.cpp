#include "core/policy/native_plugin.hpp"

#include "core/errors.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor {

namespace {

/// An open file descriptor, closed by its owner on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

/// Reads exactly `n` bytes at `offset`; false on a short read or an error.
bool read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

/// The largest offset a file can have.
constexpr std::uint64_t kMaxFileOffset = INT64_MAX;

/// The end of `count` entries of `entry` bytes at `offset`, or nullopt when
/// no file could hold them.
std::optional<std::uint64_t> range_end(std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
    std::uint64_t bytes = 0;
    if (offset > kMaxFileOffset || __builtin_mul_overflow(count, entry, &bytes) ||
        bytes > kMaxFileOffset - offset)
        return std::nullopt;
    return offset + bytes;
}

/// What the header check found: a refusal (empty when the file may be
/// loaded) and whether the library names its own directory ($ORIGIN).
struct ElfCheck {
    std::string refusal;
    bool uses_origin = false;
};

/// True when one of the library's dependencies or search paths holds
/// $ORIGIN, which the loader takes from the name it opened the library by.
/// Reads the dynamic entries up to DT_NULL and the strings they name, as the
/// loader does; anything unreadable counts as no.
bool uses_origin(int fd, std::span<const ElfW(Phdr)> ph) {
    const auto dynamic = std::find_if(ph.begin(), ph.end(), [](const ElfW(Phdr)& h) { return h.p_type == PT_DYNAMIC; });
    if (dynamic == ph.end()) return false;
    // Calls `visit` on each entry up to DT_NULL until it returns true; false
    // when none did or the entries cannot be read.
    const auto any_entry = [&](auto&& visit) {
        ElfW(Dyn) chunk[64];
        const std::uint64_t count = dynamic->p_filesz / sizeof(ElfW(Dyn));
        for (std::uint64_t at = 0; at < count; at += std::size(chunk)) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(std::size(chunk), count - at));
            if (!read_at(fd, chunk, n * sizeof(ElfW(Dyn)), dynamic->p_offset + at * sizeof(ElfW(Dyn)))) return false;
            for (std::size_t i = 0; i < n; ++i) {
                if (chunk[i].d_tag == DT_NULL) return false;
                if (visit(chunk[i])) return true;
            }
        }
        return false;
    };
    std::uint64_t strtab = 0;
    std::uint64_t strsz = 0;
    any_entry([&](const ElfW(Dyn)& d) {
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
        return false;
    });
    // The string table's file offset, through the loaded segment that holds it.
    const auto holder = std::find_if(ph.begin(), ph.end(), [&](const ElfW(Phdr)& h) {
        return h.p_type == PT_LOAD && strtab >= h.p_vaddr && strtab - h.p_vaddr < h.p_filesz;
    });
    if (holder == ph.end()) return false;
    const std::uint64_t table = strtab - holder->p_vaddr + holder->p_offset;
    strsz = std::min<std::uint64_t>(strsz, holder->p_filesz - (strtab - holder->p_vaddr));
    return any_entry([&](const ElfW(Dyn)& d) {
        if (d.d_tag != DT_NEEDED && d.d_tag != DT_RPATH && d.d_tag != DT_RUNPATH && d.d_tag != DT_AUXILIARY &&
            d.d_tag != DT_FILTER)
            return false;
        // The string in pieces up to its NUL, keeping the end of the previous
        // piece so that a token across two pieces is found.
        std::string window;
        for (std::uint64_t at = d.d_un.d_val; at < strsz;) {
            char piece[256];
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, strsz - at));
            if (!read_at(fd, piece, n, table + at)) return false;
            const std::size_t len = strnlen(piece, n);
            window.append(piece, len);
            if (window.find("$ORIGIN") != std::string::npos || window.find("${ORIGIN}") != std::string::npos)
                return true;
            if (len < n) return false;
            if (window.size() > 8) window.erase(0, window.size() - 8);
            at += n;
        }
        return false;
    });
}

/// The loader maps a library's segments as its program headers give them and
/// then reads and writes them; a page past the end of a file cut short (an
/// interrupted build or copy) faults with SIGBUS inside the loader.  This
/// reads the headers of an ELF file of this process's class and byte order,
/// as the loader reads them, and refuses a file that ends before what the
/// loader reads or maps, or whose program headers give ranges no file can
/// hold.  Anything else (not ELF, another class, headers the loader refuses
/// itself) is left to the loader, which has its own words for it.
ElfCheck check_elf(int fd, std::uint64_t size) {
    unsigned char magic[SELFMAG + 2] = {};
    if (!read_at(fd, magic, sizeof magic, 0) || std::memcmp(magic, ELFMAG, SELFMAG) != 0 ||
        magic[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) ||
        magic[EI_DATA] != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB))
        return {};
    const auto truncated = [&](std::uint64_t needed) {
        return ElfCheck{"file is truncated: its ELF headers describe " + std::to_string(needed) +
                        " bytes, it holds " + std::to_string(size)};
    };
    const ElfCheck corrupt{"file is corrupt: its ELF program headers describe bytes past the largest file offset"};
    ElfW(Ehdr) eh{};
    if (size < sizeof eh || !read_at(fd, &eh, sizeof eh, 0)) return truncated(sizeof eh);
    // A program header of another size is the loader's to refuse.
    if (eh.e_phentsize != sizeof(ElfW(Phdr))) return {};
    // The loader takes the program header count as it stands (it has no
    // extended numbering), so at most 65535 of them.
    const auto table = range_end(eh.e_phoff, eh.e_phnum, sizeof(ElfW(Phdr)));
    if (!table) return corrupt;
    if (*table > size) return truncated(*table);
    std::vector<ElfW(Phdr)> ph(eh.e_phnum);
    if (!read_at(fd, ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) return truncated(*table);
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    for (const ElfW(Phdr)& h : ph) {
        if (h.p_filesz == 0 && h.p_type != PT_LOAD) continue;
        const auto end = range_end(h.p_offset, 1, h.p_filesz);
        if (!end) return corrupt;
        if (h.p_filesz != 0 && *end > size) return truncated(*end);
        // The loader maps a loadable segment's file pages from its offset
        // rounded down to its end rounded up (a segment with no file bytes
        // at an offset inside a page still maps that page) and writes the
        // rest of the last page; a page that starts past the end faults.
        // A segment whose address and offset differ within a page is the
        // loader's to refuse before it maps anything.
        if (h.p_type != PT_LOAD || ((h.p_vaddr - h.p_offset) & (page - 1)) != 0) continue;
        const std::uint64_t start = h.p_offset & ~(page - 1);
        const std::uint64_t stop = (*end + page - 1) & ~(page - 1);
        if (stop > start && stop - page >= size) return truncated(stop - page + 1);
    }
    // The loader never reads the section headers; their table ending past
    // the end of the file says the file was cut short.  A table no file can
    // hold is a corrupt header the loader ignores, and so is ignored here.
    if (eh.e_shoff != 0) {
        std::uint64_t shnum = eh.e_shnum;
        const auto first = range_end(eh.e_shoff, 1, sizeof(ElfW(Shdr)));
        if (shnum == 0 && first) {
            // More than 0xfeff sections keep their count in section header 0.
            ElfW(Shdr) zero{};
            if (*first > size || !read_at(fd, &zero, sizeof zero, eh.e_shoff)) return truncated(*first);
            shnum = zero.sh_size;
        }
        const auto sections = range_end(eh.e_shoff, shnum, eh.e_shentsize);
        if (sections && *sections > size) return truncated(*sections);
    }
    return ElfCheck{{}, uses_origin(fd, ph)};
}

/// Puts `shown` (the path the caller gave) for every `name` in a loader's text.
void show_path(std::string& text, const std::string& name, const std::string& shown) {
    if (name.empty()) return;
    for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += shown.size())
        text.replace(at, name.size(), shown);
}

/// Where the names of open descriptors are.
constexpr std::string_view kDescriptorDir = "/proc/self/fd/";

/// A name under which the loader opens the file of descriptor `fd` itself,
/// or empty when there is none (no /proc).  The loader hands back a library
/// it knows by the name asked for without opening anything, and a library
/// keeps its names while anything holds it, also once the descriptor is
/// closed and its number names another file: so each load gets a name never
/// given before, the count of loads spelled in binary by steps "./" and
/// ".//" that the lookup of the path passes over.
std::string descriptor_name(int fd, const struct stat& st) {
    static std::atomic<std::uint64_t> loads{0};
    const std::uint64_t n = loads.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string name(kDescriptorDir);
    for (int bit = 63 - __builtin_clzll(n); bit >= 0; --bit) name += (n >> bit) & 1 ? "./" : ".//";
    name += std::to_string(fd);
    struct stat named {};
    if (::stat(name.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) return {};
    return name;
}

}  // namespace

SharedLibrary SharedLibrary::open(const std::string& path, std::string& error) {
    SharedLibrary lib;
    lib.path_ = path;
    // Only a path with a slash names a file directly; a bare name goes
    // through the loader's search.  The loader expands $ORIGIN, $LIB and
    // $PLATFORM in a path: such a path is checked as it stands, when that
    // opens, and loaded by its name.
    const bool by_name = path.find('/') == std::string::npos || path.find('$') != std::string::npos;
    std::string name;  // the name the loader is handed, when not the path
    // Opened once and without waiting (a FIFO has no writer to wait for):
    // the check and the load see this one file.
    const Descriptor fd(path.find('/') == std::string::npos ? -1
                                                           : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd || !by_name) {
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0) {
            error = path + (fd ? ": cannot stat shared object: " : ": cannot open shared object file: ") +
                    std::strerror(errno);
            return lib;
        }
        if (!S_ISREG(st.st_mode)) {
            error = path + ": not a regular file";
            return lib;
        }
        const ElfCheck check = check_elf(fd.get(), static_cast<std::uint64_t>(st.st_size));
        if (!check.refusal.empty()) {
            error = path + ": " + check.refusal;
            return lib;
        }
        // The loader opens the descriptor's file again through /proc, so that
        // a file renamed over the path meanwhile is not the one it maps.
        // Without /proc, and for a library that finds its dependencies beside
        // itself ($ORIGIN, taken from the name it is loaded by), it opens the
        // path.
        if (!by_name && !check.uses_origin) name = descriptor_name(fd.get(), st);
    }
    dlerror();
    lib.handle_ = dlopen((name.empty() ? path : name).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib.handle_) {
        const char* text = dlerror();
        error = text ? text : "unknown error";
        show_path(error, name, path);
    }
    return lib;
}

SharedLibrary::SharedLibrary(SharedLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
    if (this != &o) {
        if (handle_) dlclose(handle_);
        handle_ = std::exchange(o.handle_, nullptr);
        path_ = std::move(o.path_);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name, std::string& error) const {
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) {
        const char* text = dlerror();
        error = text ? text : "symbol is null";
        // The loader's text names the library as its link map does: by the
        // descriptor name it was first loaded under, when it was.
        link_map* map = nullptr;
        if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
            std::string_view(map->l_name).starts_with(kDescriptorDir))
            show_path(error, map->l_name, path_);
    }
    return p;
}

namespace {

/// Export names and message words of one plug-in kind.
struct KindNames {
    const char* word;
    const char* abi_version;
    const char* depends;
    const char* decision;
    const char* batch;
    const char* create;
    const char* destroy;
};

constexpr KindNames kTruncatorNames{"truncator",
                                    "vantor_truncator_abi_version",
                                    "vantor_truncator_depends",
                                    "vantor_truncator_keep",
                                    "vantor_truncator_keep_batch",
                                    "vantor_truncator_create",
                                    "vantor_truncator_destroy"};
constexpr KindNames kNoiseNames{"noise",
                                "vantor_noise_abi_version",
                                "vantor_noise_depends",
                                "vantor_noise_factor",
                                "vantor_noise_factor_batch",
                                "vantor_noise_create",
                                "vantor_noise_destroy"};

std::string hex(std::uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xf]);
        v >>= 4;
    } while (v);
    return "0x" + out;
}

template <class Fn>
Fn as_fn(void* p) {
    return reinterpret_cast<Fn>(p);
}

}  // namespace

std::shared_ptr<const NativePlugin> NativePlugin::load(PluginKind kind, const std::string& path,
                                                       const std::optional<std::string>& config) {
    const KindNames& names = kind == PluginKind::Truncator ? kTruncatorNames : kNoiseNames;
    const std::string prefix = std::string(names.word) + " plugin '" + path + "'";
    std::string error;

    SharedLibrary lib = SharedLibrary::open(path, error);
    if (!lib) throw OSError("failed to load " + prefix + ": " + error);
    // From here on, a throw unloads the library (lib or the plug-in owns it).

    void* abi = lib.symbol(names.abi_version, error);
    if (!abi) throw ValueError(prefix + " does not export " + names.abi_version + ": " + error);
    const std::uint32_t version = as_fn<PluginAbiVersionFn>(abi)();
    if (version != kPluginAbiVersion)
        throw ValueError(prefix + " targets ABI version " + std::to_string(version) + ", expected " +
                         std::to_string(kPluginAbiVersion));

    std::uint32_t depends = 0;
    if (void* dep = lib.symbol(names.depends, error)) {
        depends = as_fn<PluginDependsFn>(dep)();
        if (depends > kPluginKnownDepends)
            throw ValueError(prefix + " declares unknown dependency bits " + hex(depends) +
                             " (this build understands " + hex(kPluginKnownDepends) +
                             "); it was likely built against a newer vantor");
    }

    void* decision = lib.symbol(names.decision, error);
    if (!decision) throw ValueError(prefix + " does not export " + names.decision + ": " + error);
    void* batch = lib.symbol(names.batch, error);
    void* create = lib.symbol(names.create, error);
    void* destroy = lib.symbol(names.destroy, error);
    if ((create == nullptr) != (destroy == nullptr))
        throw ValueError(prefix + " must export both " + names.create + " and " + names.destroy +
                         ", or neither");

    // The config reaches create as a NUL-terminated copy; an inner NUL cannot.
    if (create && config) {
        const std::size_t nul = config->find('\0');
        if (nul != std::string::npos)
            throw ValueError("nul byte found in provided data at position: " + std::to_string(nul));
    }

    std::shared_ptr<NativePlugin> plugin(new NativePlugin(kind));
    plugin->depends_ = depends;
    if (kind == PluginKind::Truncator) {
        plugin->keep_ = as_fn<TruncatorKeepFn>(decision);
        plugin->keep_batch_ = as_fn<TruncatorKeepBatchFn>(batch);
    } else {
        plugin->factor_ = as_fn<NoiseFactorFn>(decision);
        plugin->factor_batch_ = as_fn<NoiseFactorBatchFn>(batch);
    }
    plugin->library_ = std::move(lib);
    if (create) {
        plugin->destroy_ = as_fn<PluginDestroyFn>(destroy);
        plugin->state_ = as_fn<PluginCreateFn>(create)(config ? config->c_str() : nullptr);
        plugin->created_ = true;
    }
    return plugin;
}

NativePlugin::~NativePlugin() {
    if (created_ && destroy_) destroy_(state_);
    // library_ closes itself after the state is gone.
}

namespace {
// Words reach a plug-in only when it declared that it reads the key.
inline const std::uint64_t* key_words(const NativePlugin& p, const std::uint64_t* words) {
    return p.reads_key() ? words : nullptr;
}
inline std::size_t key_count(const NativePlugin& p, std::size_t n) { return p.reads_key() ? n : 0; }
// Term j's key in a batch of words_per_term words a term; no words when the
// plug-in does not read keys.
inline std::span<const std::uint64_t> batch_key(const NativePlugin& p, std::span<const std::uint64_t> words,
                                                std::size_t words_per_term, std::size_t j) {
    if (!p.reads_key()) return {};
    return words.subspan(j * words_per_term, words_per_term);
}
}  // namespace

bool NativePlugin::keep(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                        std::uint32_t n_units, std::uint32_t weight, double coeff_magnitude,
                        std::uint32_t layer_index, std::uint32_t n_layers) const {
    return keep_(state_, basis_kind, key_words(*this, words.data()), key_count(*this, words.size()),
                 n_units, weight, coeff_magnitude, layer_index, n_layers) != 0;
}

double NativePlugin::factor(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                            std::uint32_t n_units, std::uint32_t weight, std::uint32_t layer_index,
                            std::uint32_t n_layers) const {
    return factor_(state_, basis_kind, key_words(*this, words.data()), key_count(*this, words.size()),
                   n_units, weight, layer_index, n_layers);
}

void check_basis_kind(std::uint32_t basis_kind) {
    if (basis_kind != kBasisPauli && basis_kind != kBasisMajorana)
        throw ValueError("basis_kind must be 0 (Pauli) or 1 (Majorana), got " +
                         std::to_string(basis_kind));
}

NativeTruncatorOps::NativeTruncatorOps(std::shared_ptr<const NativePlugin> plugin)
    : plugin_(std::move(plugin)) {
    check_invariant(plugin_ && plugin_->kind() == PluginKind::Truncator,
                    "truncator handle over a plug-in that is not a truncator");
}

bool NativeTruncatorOps::keep(const PluginTerm& t, double coeff_magnitude) const {
    const NativePlugin& p = *plugin_;
    return p.keep_fn()(p.state(), t.basis_kind, key_words(p, t.words), key_count(p, t.n_words),
                       static_cast<std::uint32_t>(t.n_units), t.weight, coeff_magnitude, t.layer_index,
                       t.n_layers) != 0;
}

void NativeTruncatorOps::keep_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                                    std::size_t words_per_term, std::span<const std::uint32_t> weights,
                                    std::uint32_t n_units, std::span<const double> coeff_magnitudes,
                                    std::uint32_t layer_index, std::uint32_t n_layers,
                                    std::span<unsigned char> keep_out) const {
    const NativePlugin& p = *plugin_;
    const std::size_t count = weights.size();
    check_invariant(coeff_magnitudes.size() >= count && keep_out.size() >= count,
                    "truncator batch arrays shorter than the term count");
    check_invariant(!p.reads_key() || words.size() >= count * words_per_term,
                    "truncator batch words shorter than the term count");
    if (p.keep_batch_fn() &&
        p.keep_batch_fn()(p.state(), basis_kind, key_words(p, words.data()), key_count(p, words_per_term),
                          n_units, weights.data(), coeff_magnitudes.data(), layer_index, n_layers,
                          keep_out.data(), count) == 0)
        return;
    for (std::size_t j = 0; j < count; ++j) {
        const PluginTerm t = plugin_term(basis_kind, batch_key(p, words, words_per_term, j), n_units, weights[j],
                                         layer_index, n_layers);
        keep_out[j] = keep(t, coeff_magnitudes[j]) ? 1 : 0;
    }
}

NativeNoiseOps::NativeNoiseOps(std::shared_ptr<const NativePlugin> plugin) : plugin_(std::move(plugin)) {
    check_invariant(plugin_ && plugin_->kind() == PluginKind::Noise,
                    "noise handle over a plug-in that is not a noise model");
}

double NativeNoiseOps::factor(const PluginTerm& t) const {
    const NativePlugin& p = *plugin_;
    return p.factor_fn()(p.state(), t.basis_kind, key_words(p, t.words), key_count(p, t.n_words),
                         static_cast<std::uint32_t>(t.n_units), t.weight, t.layer_index, t.n_layers);
}

void NativeNoiseOps::factor_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                                  std::size_t words_per_term, std::span<const std::uint32_t> weights,
                                  std::uint32_t n_units, std::uint32_t layer_index,
                                  std::uint32_t n_layers, std::span<double> factors_out) const {
    const NativePlugin& p = *plugin_;
    const std::size_t count = weights.size();
    check_invariant(factors_out.size() >= count, "noise batch factors shorter than the term count");
    check_invariant(!p.reads_key() || words.size() >= count * words_per_term,
                    "noise batch words shorter than the term count");
    if (p.factor_batch_fn() &&
        p.factor_batch_fn()(p.state(), basis_kind, key_words(p, words.data()),
                            key_count(p, words_per_term), n_units, weights.data(), layer_index,
                            n_layers, factors_out.data(), count) == 0)
        return;
    for (std::size_t j = 0; j < count; ++j)
        factors_out[j] = factor(plugin_term(basis_kind, batch_key(p, words, words_per_term, j), n_units, weights[j],
                                            layer_index, n_layers));
}

}  // namespace vantor
