// File versions: the build writes four numbers into an ELF note (name
// "CxVers", type 0x5643, section ".note.cx.version"); here they are read
// back from the file's section headers.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/platform.h"

namespace plat {

namespace {

// The type and the name the version note must carry. The name is compared together with its
// terminating zero, so a matching note has a namesz of exactly 7.
constexpr uint32_t kNoteType = 0x5643;
constexpr char kNoteName[] = "CxVers";
// Only SHT_NOTE sections with exactly this name are searched. A note of the right type and name in
// any other section is not found.
constexpr char kSectionName[] = ".note.cx.version";

// The four fields of a section header that the search needs, in one shape for both ELF classes.
// The 32-bit offsets and sizes of ELFCLASS32 files widen into the 64-bit fields.
struct Section {
  uint32_t name = 0, type = 0;
  uint64_t offset = 0, size = 0;
};

// The stream's state is cleared first because an earlier short read leaves eof and fail set, and
// seekg would then do nothing. The read succeeds only when all size bytes arrive.
bool ReadAt(std::ifstream& f, uint64_t offset, void* buf, size_t size) {
  f.clear();
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(static_cast<char*>(buf), static_cast<std::streamsize>(size));
  return static_cast<size_t>(f.gcount()) == size;
}

// Reads the ELF header and every section header with the layouts of one ELF class. Ehdr and Shdr
// must be the same class, either both 64-bit or both 32-bit.
template <typename Ehdr, typename Shdr>
bool ReadSections(std::ifstream& f, std::vector<Section>& out, uint32_t& strIndex) {
  Ehdr eh{};
  if (!ReadAt(f, 0, &eh, sizeof eh)) return false;
  // Files are refused when their header entry size differs from this class's Shdr (64 bytes for
  // Elf64, 40 for Elf32), when they have no sections, or when they have more than 4096. The cap
  // bounds the vector and the number of reads.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096) return false;
  out.resize(eh.e_shnum);
  for (uint32_t i = 0; i < eh.e_shnum; ++i) {
    Shdr sh{};
    if (!ReadAt(f, eh.e_shoff + uint64_t(i) * sizeof(Shdr), &sh, sizeof sh)) return false;
    out[i] = {sh.sh_name, sh.sh_type, sh.sh_offset, sh.sh_size};
  }
  strIndex = eh.e_shstrndx;
  // The section-name table index must name one of the sections read, because the caller indexes
  // sections with it without another check.
  return strIndex < out.size();
}

// Walks the notes of one section for ours.
bool FindNote(const std::vector<char>& data, FileVersion& version) {
  size_t pos = 0;
  // Each note is a 12-byte head (namesz, descsz, type), then the name and then the descriptor,
  // each padded to a multiple of 4. The loop stops when no full head is left.
  while (pos + 12 <= data.size()) {
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, &data[pos], 4);
    std::memcpy(&descsz, &data[pos + 4], 4);
    std::memcpy(&type, &data[pos + 8], 4);
    size_t nameOff = pos + 12;
    // The 64-bit arithmetic keeps a huge namesz from wrapping. For example, our note at pos 0 with
    // namesz 7 and descsz 16 gives nameOff 12, descOff 12 + 8 = 20 and next 20 + 16 = 36.
    size_t descOff = nameOff + ((uint64_t(namesz) + 3) & ~uint64_t(3));
    size_t next = descOff + ((uint64_t(descsz) + 3) & ~uint64_t(3));
    // A note that runs past the data, or a size so large that next does not move forward, ends the
    // walk as "not found" rather than reading out of range.
    if (descOff > data.size() || next > data.size() || next <= pos) return false;
    // descOff within range already ensures that the 7 name bytes exist. descsz of at least 16
    // together with next within range ensures the four 32-bit numbers exist, and any extra
    // descriptor bytes are ignored.
    if (type == kNoteType && namesz == sizeof kNoteName &&
        std::memcmp(&data[nameOff], kNoteName, sizeof kNoteName) == 0 && descsz >= 16) {
      uint32_t v[4];
      std::memcpy(v, &data[descOff], 16);
      version = {v[0], v[1], v[2], v[3]};
      return true;
    }
    pos = next;
  }
  return false;
}

}  // namespace

bool ReadFileVersion(std::u16string_view fileName, FileVersion& version) {
  // The last error is set only here and when the file cannot be opened. Every later failure
  // returns false and leaves the thread's last error as it was.
  if (fileName.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::ifstream f(ToNativePath(fileName), std::ios::binary);
  if (!f) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  unsigned char ident[EI_NIDENT]{};
  // Only little-endian files get past this check. A big-endian ELF file, or a file too short to
  // hold the identification bytes, returns false.
  if (!ReadAt(f, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return false;
  std::vector<Section> sections;
  uint32_t strIndex = 0;
  // The class byte picks which header layouts to read. Any class other than ELFCLASS64 or
  // ELFCLASS32 fails.
  bool ok = ident[EI_CLASS] == ELFCLASS64   ? ReadSections<Elf64_Ehdr, Elf64_Shdr>(f, sections, strIndex)
            : ident[EI_CLASS] == ELFCLASS32 ? ReadSections<Elf32_Ehdr, Elf32_Shdr>(f, sections, strIndex)
                                            : false;
  if (!ok) return false;
  const Section& strtab = sections[strIndex];
  // The section-name table is read whole, so it is capped at 1 MiB.
  if (strtab.size > (1u << 20)) return false;
  // One extra zero byte past the table ensures that strcmp stops even when the table's last name
  // has no terminator.
  std::vector<char> names(strtab.size + 1, '\0');
  if (!ReadAt(f, strtab.offset, names.data(), strtab.size)) return false;
  for (const Section& s : sections) {
    // A name offset outside the table would index past the names that were read, so such sections
    // are skipped.
    if (s.type != SHT_NOTE || s.name >= strtab.size) continue;
    if (std::strcmp(&names[s.name], kSectionName) != 0) continue;
    // A matching section that is larger than 64 KiB, or that cannot be read, is skipped and does
    // not fail the search. The first matching note found in section order wins.
    if (s.size > (1u << 16)) continue;
    std::vector<char> data(s.size);
    if (!ReadAt(f, s.offset, data.data(), data.size())) continue;
    if (FindNote(data, version)) return true;
  }
  return false;
}

}  // namespace plat
