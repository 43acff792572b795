// A child for the process tests: writes one byte to the handle whose value it is given, which
// reaches the parent's pipe only if that handle was inherited, and exits with the given code.
//   handle_probe.exe HANDLE-VALUE EXIT-CODE
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 100;
    const auto value = static_cast<ULONG_PTR>(std::wcstoull(argv[1], nullptr, 16));
    DWORD written = 0;
    WriteFile(reinterpret_cast<HANDLE>(value), "x", 1, &written, nullptr);
    return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
}
