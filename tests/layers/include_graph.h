/*
 * The include graph of a build, held to a layer map (layer_map.h).
 *
 * From each compile command the checker takes the file and its include search path (-iquote, -I,
 * -isystem, in the compiler's order), reads the file's #include lines, resolves each as the
 * compiler would (a quoted name first beside the including file) and follows every project header
 * it reaches, with the same search path. Lines are read as text: an include inside a disabled
 * #if branch counts too. A name the search path does not resolve is a system or third-party
 * header and is not followed; so is a header outside the source root, unless it is one of the
 * public headers. Each problem is one line naming the including file, the header and both layers.
 *
 * The same map holds the links of the build: given the external symbols each compiled file's
 * object defines and uses (as nm lists them), a symbol an object uses that the project defines
 * must be defined in its own layer or one it stands over, whatever the headers say (a symbol of a
 * system library this checker runs with, such as one a test interposes, is not the project's, even
 * where a file of the project defines it). Each problem
 * names the using file, the symbol and the file defining it, with both layers.
 */
#ifndef VUNA_TEST_INCLUDE_GRAPH_H
#define VUNA_TEST_INCLUDE_GRAPH_H

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "layer_map.h"

namespace vuna::layers {

struct CompileEntry {
    std::filesystem::path file;
    std::vector<std::filesystem::path> quoteDirs;  // -iquote
    std::vector<std::filesystem::path> dirs;       // -I, then -isystem
    std::filesystem::path object;                  // -o; empty when the command names none
};

// The external symbols of one object file, by their mangled names.
struct ObjectSymbols {
    std::set<std::string> defined;
    std::set<std::string> used;  // undefined in the object
};

// The symbols of `object` as `nm` (a program path) lists them; false with `error` set when nm
// cannot read it.
bool ReadObjectSymbols(const std::string& nm, const std::filesystem::path& object, ObjectSymbols& symbols,
                       std::string& error);

// The entries of a compile_commands.json; false with `error` set when it cannot be read.
bool ReadCompileCommands(const std::filesystem::path& path, std::vector<CompileEntry>& entries,
                         std::string& error);

class IncludeGraph {
public:
    // `buildDir`: where generated headers live; only public ones may be included.
    IncludeGraph(const std::filesystem::path& sourceRoot, const std::filesystem::path& buildDir,
                 const std::vector<std::filesystem::path>& publicHeaders, const LayerRule* map, size_t count);

    // Checks `entry`'s file and every project header it reaches; problems accumulate.
    void Check(const CompileEntry& entry);
    // Notes the symbols of the object compiled from `file`; CheckLinks judges them all.
    void AddObject(const std::filesystem::path& file, ObjectSymbols symbols);
    // Checks every symbol an object noted so far uses against the layers defining it.
    void CheckLinks();
    // Every problem found so far, sorted, each once.
    const std::set<std::string>& Problems() const { return problems_; }

private:
    struct Place {
        const LayerRule* rule = nullptr;  // null: in no layer of the map
        std::string folder;               // the folder of the map it lies in
    };
    struct Include {
        std::string name;
        bool quoted;
    };

    Place PlaceOf(const std::filesystem::path& file) const;
    bool Reaches(const LayerRule& from, const std::string& layer) const;
    bool MayInclude(const Place& from, const Place& to, bool isPublic) const;
    // `symbol` demangled, when it is a C++ name.
    static std::string Readable(const std::string& symbol);
    const std::vector<Include>& IncludesOf(const std::filesystem::path& file);
    bool Resolve(const Include& include, const std::filesystem::path& from, const CompileEntry& entry,
                 std::filesystem::path& found) const;
    // Checks one include of `from`; true when `header` is a project header worth following.
    bool CheckOne(const std::filesystem::path& from, const Include& include,
                  const std::filesystem::path& header);
    std::string Relative(const std::filesystem::path& file) const;

    std::filesystem::path root_;
    std::filesystem::path build_;
    std::set<std::filesystem::path> public_;
    std::vector<std::pair<std::string, const LayerRule*>> folders_;  // longest first
    std::map<std::filesystem::path, std::vector<Include>> includes_;
    std::set<std::string> problems_;
    std::vector<std::pair<std::filesystem::path, ObjectSymbols>> objects_;
    const LayerRule* map_;
    size_t count_;
};

}  // namespace vuna::layers

#endif
