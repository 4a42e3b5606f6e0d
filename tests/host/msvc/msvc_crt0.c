/* The little of Microsoft's static C runtime that a program built by clang-cl in MSVC mode
   needs when it links against msvcrt.dll alone: the type_info table that exception matching
   refers to, _fltused, the run of the C++ static constructors, and the entry points that
   turn the command line into main's arguments. */
#include <stdlib.h>

/* The table of type_info's virtual functions. Matching a catch clause compares the names in
   the type descriptors only, so nothing in the table is ever called. */
void* const kvoTypeInfoTable[2] __asm__("??_7type_info@@6B@") = {0, 0};

/* Referenced by every object that uses floating point. */
int _fltused = 0;

/* The compiler puts a pointer to each translation unit's static constructor in .CRT$XCU; the
   linker sorts the .CRT$XC* sections by name, so these two bracket them. */
typedef void(__cdecl* Initializer)(void);
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) const Initializer kvoFirstInitializer = 0;
__declspec(allocate(".CRT$XCZ")) const Initializer kvoLastInitializer = 0;

/* Static destructors are registered with atexit, which msvcrt.dll leaves to the static
   runtime; its _onexit keeps the list that exit() runs. */
typedef int(__cdecl* OnExit)(void);
OnExit __cdecl _onexit(OnExit function);
int __cdecl atexit(void(__cdecl* function)(void)) {
    return _onexit((OnExit)function) ? 0 : -1;
}

/* From msvcrt.dll. */
typedef struct {
    int newmode;
} StartupInfo;
int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int wildcards, StartupInfo* info);
int main(int argc, char** argv);

static int run(void) {
    const Initializer* init;
    int argc = 0;
    char** argv = 0;
    char** env = 0;
    StartupInfo info = {0};
    for (init = &kvoFirstInitializer + 1; init < &kvoLastInitializer; ++init) {
        if (*init) (*init)();
    }
    __getmainargs(&argc, &argv, &env, 0, &info);
    exit(main(argc, argv)); /* runs the atexit list: static destructors, stdio flush */
    return 0;
}

int kvoConsoleStartup(void) {
    return run();
}
int kvoGuiStartup(void) {
    return run();
}
