// libyara's compiler takes several 1 MiB arena buffers and zeroes them whole. Under ASan each such
// block is a fresh mapping, so every input paid for thousands of page faults before the parser
// read a byte. Here libyara's own calls to malloc, calloc, realloc and free (its entries in the
// global offset table) are pointed at a small cache of those blocks: a freed 1 MiB block is kept,
// poisoned, and handed out again. Only libyara's calls change; it is not instrumented anyway, and
// our code reading a block after libyara gave it back still meets ASan (use after poison).
#include "yara_arena_cache.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define KORVANEL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORVANEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef KORVANEL_POISON
#define KORVANEL_POISON(p, n) ((void)(p), (void)(n))
#define KORVANEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace korvanel::fuzz {
namespace {
#if defined(__x86_64__)  // the relocation types below are x86-64's

constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kMaxSpare = 64;

struct Cache {
  std::mutex mutex;
  std::vector<void*> spare;          // kept blocks, poisoned
  std::unordered_set<void*> handed;  // kBlock blocks libyara holds now
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: libyara may free after exit handlers ran
  return *c;
}

void* block() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  void* p = nullptr;
  if (!c.spare.empty()) {
    p = c.spare.back();
    c.spare.pop_back();
    KORVANEL_UNPOISON(p, kBlock);
  } else {
    p = std::malloc(kBlock);
    if (p == nullptr) return nullptr;
  }
  c.handed.insert(p);
  return p;
}

// True when `p` was one of ours and is now kept.
bool give_back(void* p) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.handed.erase(p) == 0) return false;
  if (c.spare.size() >= kMaxSpare) {
    std::free(p);
  } else {
    KORVANEL_POISON(p, kBlock);
    c.spare.push_back(p);
  }
  return true;
}

bool ours(void* p) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.handed.count(p) != 0;
}

void* cached_malloc(std::size_t size) { return size == kBlock ? block() : std::malloc(size); }

void* cached_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count == kBlock / size && count * size == kBlock) {
    void* p = block();
    if (p != nullptr) std::memset(p, 0, kBlock);
    return p;
  }
  return std::calloc(count, size);
}

void* cached_realloc(void* p, std::size_t size) {
  if (p == nullptr) return cached_malloc(size);
  if (!ours(p)) return std::realloc(p, size);
  if (size <= kBlock && size != 0) return p;  // still fits
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(size, kBlock));
  give_back(p);
  return moved;
}

void cached_free(void* p) {
  if (p != nullptr && !give_back(p)) std::free(p);
}

void* replacement(std::string_view name) {
  if (name == "malloc") return reinterpret_cast<void*>(&cached_malloc);
  if (name == "calloc") return reinterpret_cast<void*>(&cached_calloc);
  if (name == "realloc") return reinterpret_cast<void*>(&cached_realloc);
  if (name == "free") return reinterpret_cast<void*>(&cached_free);
  return nullptr;
}

// Glibc relocates most of the dynamic section's addresses in place; some systems leave them
// relative to the load address.
template <typename T>
T* at(ElfW(Addr) base, ElfW(Addr) value) {
  return reinterpret_cast<T*>(value < base ? base + value : value);
}

void patch_table(ElfW(Addr) base, const ElfW(Rela) * relocations, std::size_t bytes,
                 const ElfW(Sym) * symbols, const char* strings) {
  const long page = ::sysconf(_SC_PAGESIZE);
  for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
    const ElfW(Rela)& r = relocations[i];
    const auto type = ELF64_R_TYPE(r.r_info);
    if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
    void* fn = replacement(strings + symbols[ELF64_R_SYM(r.r_info)].st_name);
    if (fn == nullptr) continue;
    auto* slot = reinterpret_cast<void**>(base + r.r_offset);
    auto* first = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) &
                                          ~static_cast<std::uintptr_t>(page - 1));
    // Full RELRO leaves the table read-only once it is filled. The page stays writable: it may
    // share its page with data libyara writes, and this process only fuzzes.
    if (::mprotect(first, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) continue;
    *slot = fn;
  }
}

int patch_object(dl_phdr_info* info, std::size_t, void*) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("/libyara.so") == std::string_view::npos) return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(base + info->dlpi_phdr[i].p_vaddr);
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Rela)* plt = nullptr;
    const ElfW(Rela)* rela = nullptr;
    std::size_t plt_bytes = 0;
    std::size_t rela_bytes = 0;
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      switch (dyn->d_tag) {
        case DT_SYMTAB:
          symbols = at<const ElfW(Sym)>(base, dyn->d_un.d_ptr);
          break;
        case DT_STRTAB:
          strings = at<const char>(base, dyn->d_un.d_ptr);
          break;
        case DT_JMPREL:
          plt = at<const ElfW(Rela)>(base, dyn->d_un.d_ptr);
          break;
        case DT_PLTRELSZ:
          plt_bytes = dyn->d_un.d_val;
          break;
        case DT_RELA:
          rela = at<const ElfW(Rela)>(base, dyn->d_un.d_ptr);
          break;
        case DT_RELASZ:
          rela_bytes = dyn->d_un.d_val;
          break;
        default:
          break;
      }
    }
    if (symbols == nullptr || strings == nullptr) return 1;
    if (plt != nullptr) patch_table(base, plt, plt_bytes, symbols, strings);
    if (rela != nullptr) patch_table(base, rela, rela_bytes, symbols, strings);
    return 1;
  }
  return 1;
}

#endif

}  // namespace

void cache_yara_arenas() {
#if defined(__x86_64__)
  static std::once_flag once;
  std::call_once(once, [] { dl_iterate_phdr(&patch_object, nullptr); });
#endif
}

}  // namespace korvanel::fuzz
