/*
 * Checks that a source tree keeps to a map of layers, both in what its files include and in what
 * their objects link to. ReadCompileCommands turns a compile database into entries holding a
 * source file, its object and its search folders, and Check walks the includes reachable from such
 * an entry. ReadObjectSymbols gathers an object's used and defined symbols through nm; AddObject
 * stores them, and CheckLinks compares them once the objects have been added. Both checks place a
 * file by its folder, ask MayInclude whether the step is allowed and put their findings in
 * problems_.
 */
#include "include_graph.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace vuna::layers {
namespace {

// Splits on runs of whitespace, so no empty word comes out and a blank text gives an empty list.
// The folder and layer lists of the map and the lines of nm are read this way.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Splits a shell command line as the shell would: blanks separate, quotes group, a backslash
// outside single quotes takes the next character as it is.
std::vector<std::string> ShellWords(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted argument from no argument: for `a '' b` the middle word is empty yet
    // still pushed, while the second of two blanks pushes nothing.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == '\'') {
            c == '\'' ? static_cast<void>(quote = 0) : word.push_back(c);
        } else if (c == '\\' && i + 1 < command.size()) {
            word.push_back(command[++i]);
            inWord = true;
        } else if (quote == '"') {
            c == '"' ? static_cast<void>(quote = 0) : word.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    // The last word has no blank after it to push it, so it is added here.
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// Picks the object and the include folders out of a compiler's arguments. Paths are taken relative
// to `directory`, and an absolute one replaces it: with directory /b, "-I../inc" gives /inc and
// "-I/opt/x" gives /opt/x.
CompileEntry EntryOf(const fs::path& directory, const std::string& file,
                     const std::vector<std::string>& args) {
    CompileEntry entry;
    entry.file = (directory / file).lexically_normal();
    // Held apart and appended at the end, because compilers search the -isystem folders after the
    // -I ones wherever they stand on the command line.
    std::vector<fs::path> system;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size()) {
            entry.object = (directory / args[++i]).lexically_normal();
            continue;
        }
        for (const char* flag : {"-iquote", "-isystem", "-I"}) {
            const std::string f = flag;
            if (args[i].compare(0, f.size(), f) != 0) {
                continue;
            }
            std::string value = args[i].substr(f.size());
            // The folder may be joined to the flag or be the next argument: "-Iinc" leaves "inc"
            // here, while "-I" leaves nothing and takes the following word, which the outer loop
            // then skips.
            if (value.empty() && i + 1 < args.size()) {
                value = args[++i];
            }
            const fs::path dir = (directory / value).lexically_normal();
            (f == "-iquote" ? entry.quoteDirs : f == "-isystem" ? system : entry.dirs).push_back(dir);
            break;
        }
    }
    entry.dirs.insert(entry.dirs.end(), system.begin(), system.end());
    return entry;
}

// The header an `#include "name"` or `#include <name>` line names (blanks allowed around '#').
bool ParseInclude(const std::string& line, std::string& name, bool& quoted) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') {
        return false;
    }
    at = line.find_first_not_of(" \t", at + 1);
    const std::string directive = "include";
    if (at == std::string::npos || line.compare(at, directive.size(), directive) != 0) {
        return false;
    }
    at = line.find_first_not_of(" \t", at + directive.size());
    if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) {
        return false;
    }
    quoted = line[at] == '"';
    const size_t end = line.find(quoted ? '"' : '>', at + 1);
    // Refuses a missing closing mark and an empty name.
    if (end == std::string::npos || end == at + 1) {
        return false;
    }
    name = line.substr(at + 1, end - at - 1);
    return true;
}

// Asking for the slash keeps "base" from matching "baseline/x.h". The size test comes first, so
// the index is in range, and a folder does not lie under itself.
bool UnderFolder(const std::string& relative, const std::string& folder) {
    return relative.size() > folder.size() && relative.compare(0, folder.size(), folder) == 0 &&
           relative[folder.size()] == '/';
}

}  // namespace

// Appends to `entries`. On a false result the entries read before the bad command are still there,
// and `error` says what was wrong.
bool ReadCompileCommands(const fs::path& path, std::vector<CompileEntry>& entries, std::string& error) {
    std::ifstream in(path);
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // that the next test catches.
    const nlohmann::json commands = nlohmann::json::parse(in, nullptr, false);
    if (!in || commands.is_discarded() || !commands.is_array()) {
        error = path.string() + ": not a JSON array of compile commands";
        return false;
    }
    for (const nlohmann::json& c : commands) {
        if (!c.is_object() || !c.contains("directory") || !c.contains("file") ||
            !(c.contains("command") || c.contains("arguments"))) {
            error = path.string() + ": a compile command without directory, file and command";
            return false;
        }
        // When both forms are present "arguments" wins: it is split already and needs no shell
        // rules.
        const std::vector<std::string> args = c.contains("arguments")
                                                  ? c["arguments"].get<std::vector<std::string>>()
                                                  : ShellWords(c["command"].get<std::string>());
        entries.push_back(EntryOf(c["directory"].get<std::string>(), c["file"].get<std::string>(), args));
    }
    return true;
}

namespace {

// Quotes `text` for the shell, whatever it holds.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

// Adds to `symbols`: "f T 0 1a" puts f among the defined, and "g U" puts g among the used.
bool ReadObjectSymbols(const std::string& nm, const fs::path& object, ObjectSymbols& symbols,
                       std::string& error) {
    // POSIX format, external symbols only: "name type [value size]", one a line.
    const std::string command = ShellQuoted(nm) + " -P -g " + ShellQuoted(object.string()) + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (pipe == nullptr) {
        error = "cannot run " + nm;
        return false;
    }
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0;) {
        text.append(buffer, n);
    }
    // The exit status is needed, so the pipe is released from its owner and closed here exactly
    // once. popen starts a shell, so an nm that does not exist shows up as a non-zero status here,
    // not as a null pipe.
    if (pclose(pipe.release()) != 0) {
        error = nm + " cannot read " + object.string();
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> words = Words(line);
        // Passes over lines that are no symbol, such as the heading of an archive member.
        if (words.size() < 2 || words[1].size() != 1) {
            continue;
        }
        const char type = words[1][0];
        if (type == 'U') {
            symbols.used.insert(words[0]);
        } else if (type != 'w' && type != 'v') {  // an undefined weak reference is no definition
            symbols.defined.insert(words[0]);
        }
    }
    return true;
}

// The rules are kept as pointers into `map`, so the map must outlive the graph. Their addresses
// also matter: MayInclude compares them to see whether two places share a row.
IncludeGraph::IncludeGraph(const fs::path& sourceRoot, const fs::path& buildDir,
                           const std::vector<fs::path>& publicHeaders, const LayerRule* map, size_t count)
    : root_(sourceRoot.lexically_normal()), build_(buildDir.lexically_normal()), map_(map), count_(count) {
    for (const fs::path& header : publicHeaders) {
        // Lookups in CheckOne use the normalized paths that Resolve builds, so the same form must
        // be stored here.
        public_.insert(header.lexically_normal());
    }
    for (size_t i = 0; i < count; ++i) {
        for (const std::string& folder : Words(map[i].folders)) {
            folders_.emplace_back(folder, &map[i]);
        }
    }
}

// Gives the path below the root, or the file's own path unchanged when it lies outside. With root
// /src, /src/a/b.h gives a/b.h, while /usr/x.h would start with ".." and stays as it is. Callers
// compare the result with the full path to tell whether a file is in the tree.
std::string IncludeGraph::Relative(const fs::path& file) const {
    const fs::path relative = file.lexically_relative(root_);
    return relative.empty() || *relative.begin() == ".." ? file.string() : relative.string();
}

// The longest matching folder decides the layer; a null rule tells the callers that no entry
// matched.
IncludeGraph::Place IncludeGraph::PlaceOf(const fs::path& file) const {
    const std::string relative = Relative(file);
    Place best;
    bool bestIsWildcard = false;
    for (const auto& [folder, rule] : folders_) {
        std::string matched;
        const bool wildcard = folder.size() > 2 && folder.compare(folder.size() - 2, 2, "/*") == 0;
        if (wildcard) {
            const std::string parent = folder.substr(0, folder.size() - 2);
            const size_t child = parent.size() + 1;
            const size_t end = relative.find('/', child);
            if (UnderFolder(relative, parent) && end != std::string::npos) {
                matched = relative.substr(0, end);
            }
        } else if (UnderFolder(relative, folder)) {
            matched = folder;
        }
        const bool longer = matched.size() > best.folder.size() ||
                            (matched.size() == best.folder.size() && bestIsWildcard && !wildcard);
        if (!matched.empty() && longer) {
            best = Place{rule, matched};
            bestIsWildcard = wildcard;
        }
    }
    return best;
}

// Follows the `over` lists downwards: if app is over ui and ui is over base, app reaches base. A
// "*" met on the way reaches everything. A layer does not reach itself unless a list on the way
// names it.
bool IncludeGraph::Reaches(const LayerRule& from, const std::string& layer) const {
    std::vector<std::string> next = Words(from.over);
    std::set<std::string> seen;
    while (!next.empty()) {
        const std::string name = next.back();
        next.pop_back();
        if (name == layer || name == "*") {
            return true;
        }
        // Expanding a name once keeps a cycle in the map from looping forever.
        if (!seen.insert(name).second) {
            continue;
        }
        // There is no break, since several rows may carry the same layer name and their lists add
        // up. A name without a row adds nothing.
        for (size_t i = 0; i < count_; ++i) {
            if (name == map_[i].layer) {
                for (const std::string& below : Words(map_[i].over)) {
                    next.push_back(below);
                }
            }
        }
    }
    return false;
}

// `from.rule` must not be null. Files of one folder may use each other, and a public header is
// open to a layer that reaches the name "public".
bool IncludeGraph::MayInclude(const Place& from, const Place& to, bool isPublic) const {
    if (from.folder == to.folder || (isPublic && Reaches(*from.rule, "public"))) {
        return true;
    }
    // A target without a layer, such as a generated public header, is otherwise left to layers
    // that reach "*".
    if (to.rule == nullptr) {
        return Reaches(*from.rule, "*");
    }
    if (to.rule == from.rule) {  // the siblings of an "x/*" entry are folders of one layer
        return std::string(from.rule->folders).find("/*") == std::string::npos;
    }
    return Reaches(*from.rule, to.rule->layer);
}

// Parsed lines are cached by file because they do not depend on the compile entry; resolving them
// does, and is done again for each entry. A file that cannot be opened yields an empty list.
const std::vector<IncludeGraph::Include>& IncludeGraph::IncludesOf(const fs::path& file) {
    auto it = includes_.find(file);
    if (it != includes_.end()) {
        return it->second;
    }
    std::vector<Include> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        Include include;
        if (ParseInclude(line, include.name, include.quoted)) {
            found.push_back(include);
        }
    }
    return includes_.emplace(file, std::move(found)).first->second;
}

// Tries the folders in order and takes the first hit. The compiler's built-in folders are not
// among them, so <vector> normally stays unresolved and Check passes over it.
bool IncludeGraph::Resolve(const Include& include, const fs::path& from, const CompileEntry& entry,
                           fs::path& found) const {
    std::vector<fs::path> search;
    if (include.quoted) {
        search.push_back(from.parent_path());
        search.insert(search.end(), entry.quoteDirs.begin(), entry.quoteDirs.end());
    }
    search.insert(search.end(), entry.dirs.begin(), entry.dirs.end());
    for (const fs::path& dir : search) {
        const fs::path candidate = (dir / include.name).lexically_normal();
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            found = candidate;
            return true;
        }
    }
    return false;
}

// Judges one include and returns whether the header's own includes are to be followed. `from` must
// lie in a layer, which Check ensures by following just those headers for which this returned
// true.
bool IncludeGraph::CheckOne(const fs::path& from, const Include& include, const fs::path& header) {
    const bool isPublic = public_.count(header) != 0;
    const std::string relative = Relative(header);
    const bool inTree = relative != header.string();
    // Without the test for an empty build folder, UnderFolder would match the empty prefix and
    // count every absolute path as generated.
    const bool generated = !build_.empty() && UnderFolder(header.string(), build_.string());
    if (!isPublic && (!inTree || generated)) {
        if (generated) {
            problems_.insert(Relative(from) + ": includes the generated header " + relative +
                             ", which is not a public header and lies in no layer");
        }
        return false;
    }
    const Place fromPlace = PlaceOf(from);
    // The build folder may lie inside the tree, where its path could match an entry of the map, so
    // a generated header is given no place.
    const Place toPlace = generated ? Place{} : PlaceOf(header);
    if (inTree && !generated && toPlace.rule == nullptr) {
        problems_.insert(relative + ": lies in no folder of the layer map");
        return false;
    }
    if (!MayInclude(fromPlace, toPlace, isPublic)) {
        problems_.insert(Relative(from) + ": includes \"" + include.name + "\" (" + relative + ", " +
                         (toPlace.rule != nullptr ? std::string("layer ") + toPlace.rule->layer
                                                  : std::string("a public header")) +
                         "), which layer " + fromPlace.rule->layer + " may not include");
    }
    // A forbidden header is followed too, so the problems behind it are found in the same run.
    return toPlace.rule != nullptr;
}

void IncludeGraph::Check(const CompileEntry& entry) {
    const std::string relative = Relative(entry.file);
    if (relative == entry.file.string()) {
        return;  // not a file of this tree
    }
    if (PlaceOf(entry.file).rule == nullptr) {
        problems_.insert(relative + ": lies in no folder of the layer map");
        return;
    }
    std::vector<fs::path> pending{entry.file};
    std::set<fs::path> seen{entry.file};
    while (!pending.empty()) {
        const fs::path file = pending.back();
        pending.pop_back();
        for (const Include& include : IncludesOf(file)) {
            fs::path header;
            // The order matters: CheckOne runs for each resolved include, even of a header seen
            // before, because the answer depends on the includer. The `seen` test comes last and
            // just stops a second walk, which also ends include cycles.
            if (Resolve(include, file, entry, header) && CheckOne(file, include, header) &&
                seen.insert(header).second) {
                pending.push_back(header);
            }
        }
    }
}

// Falls back to the symbol itself when it is no mangled C++ name, as with C functions. The
// demangler allocates its result with malloc, hence free as the deleter.
std::string IncludeGraph::Readable(const std::string& symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&free)> name(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &free);
    return status == 0 && name != nullptr ? std::string(name.get()) : symbol;
}

void IncludeGraph::AddObject(const fs::path& file, ObjectSymbols symbols) {
    if (Relative(file) != file.string()) {  // only the files of this tree
        objects_.emplace_back(file, std::move(symbols));
    }
}

void IncludeGraph::CheckLinks() {
    // The pointers refer to elements of objects_, which must not change while this map is in use.
    // A symbol can have several definers, since weak definitions such as inline functions appear
    // in many objects.
    std::map<std::string, std::vector<const fs::path*>> definers;
    for (const auto& [file, symbols] : objects_) {
        for (const std::string& symbol : symbols.defined) {
            definers[symbol].push_back(&file);
        }
    }
    for (const auto& [file, symbols] : objects_) {
        const Place from = PlaceOf(file);
        if (from.rule == nullptr) {
            continue;  // named by Check already
        }
        for (const std::string& symbol : symbols.used) {
            auto found = definers.find(symbol);
            if (found == definers.end() || dlsym(RTLD_DEFAULT, symbol.c_str()) != nullptr) {
                continue;  // a system library's (one a test may interpose), or a third party's
            }
            const fs::path* above = nullptr;
            bool reachable = false;
            // One permitted definer is enough: if both ui and base define a symbol, a file that
            // may use base passes. Otherwise the first definer is the one named in the message.
            for (const fs::path* definer : found->second) {
                const Place to = PlaceOf(*definer);
                if (to.rule != nullptr && MayInclude(from, to, false)) {
                    reachable = true;
                    break;
                }
                above = above == nullptr ? definer : above;
            }
            if (!reachable && above != nullptr) {
                const Place to = PlaceOf(*above);
                problems_.insert(
                    Relative(file) + ": uses " + Readable(symbol) + ", defined in " + Relative(*above) +
                    " (" +
                    (to.rule != nullptr ? std::string("layer ") + to.rule->layer : std::string("no layer")) +
                    "), which layer " + from.rule->layer + " may not use");
            }
        }
    }
}

}  // namespace vuna::layers
