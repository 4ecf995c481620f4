// qorv-elf-rename FILE OLD NEW: renames a dynamic symbol of a linked shared object.
//
// The decorated export name a host resolves ("?QORV_MouseClick@@YA_NJPAX@Z") cannot come
// out of the GNU linker: "@@" in a defined symbol means a version tag. The plug-ins are
// linked with a placeholder of the same length and a SysV hash table only; this tool then
// rewrites the name in the string tables and rebuilds the hash table so dlsym finds it.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Elf32Types {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
};
struct Elf64Types {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
};

unsigned long sysvHash(const char* name) {
  unsigned long h = 0;
  for (auto p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h << 4) + *p;
    unsigned long g = h & 0xf0000000ul;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Replaces every NUL-delimited occurrence of `from` in a string table.
int renameInStrtab(char* table, std::size_t size, const std::string& from, const std::string& to) {
  int replaced = 0;
  for (std::size_t i = 0; i + from.size() < size; ++i) {
    bool atStart = (i == 0 || table[i - 1] == '\0');
    if (atStart && std::memcmp(table + i, from.data(), from.size()) == 0 &&
        table[i + from.size()] == '\0') {
      std::memcpy(table + i, to.data(), to.size());
      ++replaced;
    }
  }
  return replaced;
}

template <class T>
int process(std::vector<char>& image, const std::string& from, const std::string& to) {
  auto* ehdr = reinterpret_cast<typename T::Ehdr*>(image.data());
  if (ehdr->e_shoff == 0 || ehdr->e_shentsize != sizeof(typename T::Shdr)) {
    std::fprintf(stderr, "qorv-elf-rename: no section headers\n");
    return 1;
  }
  auto* sections = reinterpret_cast<typename T::Shdr*>(image.data() + ehdr->e_shoff);
  int dynsymIndex = -1, hashIndex = -1;
  int renamed = 0;
  for (int i = 0; i < ehdr->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_GNU_HASH) {
      std::fprintf(stderr, "qorv-elf-rename: link with --hash-style=sysv\n");
      return 1;
    }
    if (sections[i].sh_type == SHT_DYNSYM) dynsymIndex = i;
    if (sections[i].sh_type == SHT_HASH) hashIndex = i;
    if (sections[i].sh_type == SHT_SYMTAB || sections[i].sh_type == SHT_DYNSYM) {
      const auto& strtab = sections[sections[i].sh_link];
      renamed += renameInStrtab(image.data() + strtab.sh_offset, strtab.sh_size, from, to);
    }
  }
  if (dynsymIndex < 0 || hashIndex < 0 || renamed == 0) {
    std::fprintf(stderr, "qorv-elf-rename: symbol %s not found\n", from.c_str());
    return 1;
  }
  const auto& dynsym = sections[dynsymIndex];
  const char* dynstr = image.data() + sections[dynsym.sh_link].sh_offset;
  auto* syms = reinterpret_cast<typename T::Sym*>(image.data() + dynsym.sh_offset);
  const std::size_t symCount = dynsym.sh_size / sizeof(typename T::Sym);

  // Hash words are 32-bit on both ELF classes for x86 targets.
  auto* hash = reinterpret_cast<std::uint32_t*>(image.data() + sections[hashIndex].sh_offset);
  const std::uint32_t nbucket = hash[0];
  const std::uint32_t nchain = hash[1];
  if (nchain != symCount || nbucket == 0) {
    std::fprintf(stderr, "qorv-elf-rename: unexpected hash table\n");
    return 1;
  }
  std::uint32_t* bucket = hash + 2;
  std::uint32_t* chain = bucket + nbucket;
  std::fill(bucket, bucket + nbucket, 0u);
  std::fill(chain, chain + nchain, 0u);
  for (std::size_t i = symCount; i-- > 1;) {
    const std::uint32_t b = sysvHash(dynstr + syms[i].st_name) % nbucket;
    chain[i] = bucket[b];
    bucket[b] = static_cast<std::uint32_t>(i);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qorv-elf-rename FILE OLD NEW\n");
    return 2;
  }
  const std::string path = argv[1], from = argv[2], to = argv[3];
  if (from.size() != to.size()) {
    std::fprintf(stderr, "qorv-elf-rename: names must have the same length\n");
    return 2;
  }
  std::vector<char> image;
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    std::fprintf(stderr, "qorv-elf-rename: %s is not an ELF file\n", path.c_str());
    return 1;
  }
  const int rc = image[EI_CLASS] == ELFCLASS64 ? process<Elf64Types>(image, from, to)
                                               : process<Elf32Types>(image, from, to);
  if (rc != 0) return rc;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  return out ? 0 : 1;
}
