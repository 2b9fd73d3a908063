// Reads what the simulated kernel needs from a shared object's file.
#include <elf.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "symtab.h"

namespace simk::detail {

namespace {

// Copies a T out of the file bytes at offset off, or returns false when it does not fit whole. The
// offset is tested first so that the subtraction cannot wrap: with 100 bytes and a 64-byte T,
// offset 36 passes and 37 fails.
template <class T>
bool at(const std::vector<char> &f, std::size_t off, T *out)
{
    if (off > f.size() || f.size() - off < sizeof(T))
        return false;
    // Copied rather than cast, since off need not be aligned for T.
    std::memcpy(out, f.data() + off, sizeof(T));
    return true;
}

// Fetches section header i. SHT_NOBITS sections skip the end-of-file test because they take no
// bytes in the file, whatever size they state.
bool section(const std::vector<char> &f, const Elf64_Ehdr &eh, unsigned i, Elf64_Shdr *sh)
{
    return i < eh.e_shnum && at(f, eh.e_shoff + std::size_t(i) * eh.e_shentsize, sh) &&
           (sh->sh_type == SHT_NOBITS || sh->sh_offset + sh->sh_size <= f.size());
}

void read_symbols(const std::vector<char> &f, const Elf64_Shdr &tab, const Elf64_Shdr &str,
                  std::vector<Symbol> *out)
{
    // A zero entry size counts as an empty table instead of dividing by zero.
    std::size_t n = tab.sh_entsize ? tab.sh_size / tab.sh_entsize : 0;
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::size_t i = 1; i < n; i++) {
        Elf64_Sym s;
        if (!at(f, tab.sh_offset + i * tab.sh_entsize, &s))
            break;
        int type = ELF64_ST_TYPE(s.st_info);
        // Undefined symbols have no address here, and reserved indexes such as SHN_ABS name no
        // real section.
        if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE || s.st_name >= str.sh_size)
            continue;
        if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
            continue;
        const char *name = f.data() + str.sh_offset + s.st_name;
        std::size_t len = strnlen(name, str.sh_size - s.st_name);
        if (len == 0)
            continue;
        out->push_back({std::string(name, len), s.st_value, s.st_size, type == STT_FUNC});
    }
}

}  // namespace

// Returns false with *err set when the file cannot be used. Segments are stored before the section
// names are checked, so a failure there leaves them in *img. A file without a symbol table still
// succeeds, with no symbols added.
bool read_elf(const std::string &path, ElfImage *img, std::string *err)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = path + ": cannot open";
        return false;
    }
    std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    if (!at(f, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64 || eh.e_type != ET_DYN) {
        *err = path + ": not an x86-64 shared object";
        return false;
    }
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (!at(f, eh.e_phoff + std::size_t(i) * eh.e_phentsize, &ph))
            break;
        if (ph.p_type != PT_LOAD)
            continue;
        // The ELF and mmap bits differ in value, so each is mapped by itself: PF_R is 4 but
        // PROT_READ is 1.
        int prot = ((ph.p_flags & PF_R) ? PROT_READ : 0) | ((ph.p_flags & PF_W) ? PROT_WRITE : 0) |
                   ((ph.p_flags & PF_X) ? PROT_EXEC : 0);
        img->segments.push_back({ph.p_vaddr, ph.p_memsz, prot});
    }

    Elf64_Shdr names;
    if (!section(f, eh, eh.e_shstrndx, &names)) {
        *err = path + ": no section names";
        return false;
    }
    Elf64_Shdr symtab{}, dynsym{};
    bool have_symtab = false, have_dynsym = false;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (!section(f, eh, i, &sh))
            continue;
        if (sh.sh_type == SHT_SYMTAB) {
            symtab = sh;
            have_symtab = true;
        } else if (sh.sh_type == SHT_DYNSYM) {
            dynsym = sh;
            have_dynsym = true;
        } else if (sh.sh_type == SHT_PROGBITS && sh.sh_name < names.sh_size &&
                   std::strcmp(f.data() + names.sh_offset + sh.sh_name, ".modinfo") == 0) {
            // The section is a run of NUL-terminated strings; empty ones, such as padding, are
            // skipped.
            const char *p = f.data() + sh.sh_offset, *end = p + sh.sh_size;
            while (p < end) {
                std::size_t len = strnlen(p, std::size_t(end - p));
                if (len)
                    img->modinfo.emplace_back(p, len);
                p += len + 1;
            }
        }
    }
    // The full table is preferred because it also holds local symbols; a stripped object has only
    // the dynamic one.
    const Elf64_Shdr *tab = have_symtab ? &symtab : have_dynsym ? &dynsym : nullptr;
    Elf64_Shdr str;
    // For a symbol table, sh_link is the index of its string table.
    if (tab && section(f, eh, tab->sh_link, &str))
        read_symbols(f, *tab, str, &img->symbols);
    return true;
}

}  // namespace simk::detail
