// Opening dynamic libraries by name: one name becomes exactly one file path
// ("lib" prefix and ".dylib" extension added where missing), which is opened
// with immediate binding; symbols are looked up in the open library.
#pragma once

#include <string>

namespace mylib {

// Opens the library that name designates. A name without a directory part is
// looked for in directory; a name with one is used as given (relative to the
// process's current directory when relative). Null when no file exists there
// (nothing reported), when it is no regular file after following links, or
// when the system cannot open it (in both cases error gets the reason, the
// dynamic loader's own text where it gave one, and an LLCritical line is logged).
void* os_dlopen(std::string directory, std::string name, std::string& error);
// The symbol's address; null when handle is null or the symbol is missing.
void* os_dlsym(void* handle, std::string symbol);
// Whether both addresses lie in one loaded object (the same library, not one
// it depends on); false when either is null or in no loaded object.
bool os_dlsameobject(const void* a, const void* b);
// Closes the library when handle is not null.
void os_dlclose(void* handle);
// Kept for callers that register search directories: there are none, so it
// records nothing and returns true.
bool os_dladdpath(std::string directory);

// Holds at most one open library and closes it when destroyed.
class myLibraryLoader {
public:
    myLibraryLoader();
    ~myLibraryLoader();

    myLibraryLoader(const myLibraryLoader&) = delete;
    myLibraryLoader& operator=(const myLibraryLoader&) = delete;
    // Moving hands the open library over; the source is left empty.
    myLibraryLoader(myLibraryLoader&& other) noexcept;
    myLibraryLoader& operator=(myLibraryLoader&& other) noexcept;

    // Opens the library of that name unless one is open already (then: true,
    // and the open library is kept whatever name is given).
    bool load(std::string name);
    // The symbol's address, or null when no library is open or it is missing.
    void* resolve(std::string symbol);
    // Closes the open library, if any; the loader can load anew afterwards.
    void unload();
    // Records nothing and returns true: only directory is ever searched.
    bool addSearchDir(std::string dir);

    void* handle;
    // Where a name without a directory part is looked for; empty: the
    // directory of the executable.
    std::string directory;
    std::string libraryName;  // the name given to the last successful load
    bool loaded;
    std::string lastError;  // the system's message for the last failed open
};

// A thin wrapper that owns one loader.
class myLibraryLoaderPorxy {
public:
    myLibraryLoaderPorxy();
    bool Load(std::string name);

    myLibraryLoader loader;
};

}  // namespace mylib

using mylib::os_dladdpath;
using mylib::os_dlclose;
using mylib::os_dlopen;
using mylib::os_dlsym;
