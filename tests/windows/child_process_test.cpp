// The helper that runs reg.exe: the child gets our standard streams and nothing else, and its
// exit code comes back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "util/child_process_windows.hpp"
#include "util/handle_windows.hpp"

namespace wrenlet {
namespace {

std::wstring probe_path() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(std::wstring(self, length)).parent_path() / L"handle_probe.exe").wstring();
}

// An inheritable pipe end of ours, as the listening socket is: the probe writes to its value.
struct LeakCheck {
    Handle read_end;
    Handle write_end;
    LeakCheck() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        EXPECT_TRUE(CreatePipe(&r, &w, &inheritable, 0));
        read_end = Handle(r);
        write_end = Handle(w);
        SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    }
    std::wstring command_line(int exit_code) const {
        wchar_t text[64];
        swprintf(text, 64, L"handle_probe %llx %d", static_cast<unsigned long long>(
                                                         reinterpret_cast<ULONG_PTR>(write_end.get())),
                 exit_code);
        return text;
    }
    // Whether the probe's byte arrived: only through an inherited handle.
    bool reached_us() const {
        DWORD available = 0;
        PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr);
        return available > 0;
    }
};

TEST(ChildProcess, ChildSeesNoHandleOfOursAndItsExitCodeComesBack) {
    // The probe can tell: started the plain way, with every inheritable handle, its byte arrives.
    {
        LeakCheck leak;
        std::wstring command_line = leak.command_line(0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(probe_path().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process));
        const Handle process_handle(process.hProcess);
        const Handle thread_handle(process.hThread);
        WaitForSingleObject(process.hProcess, INFINITE);
        EXPECT_TRUE(leak.reached_us());
    }
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "with our streams");
        LeakCheck leak;
        auto ran = run_child({probe_path(), leak.command_line(7), quiet});
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_EQ(*ran, 7u);
        EXPECT_FALSE(leak.reached_us());
    }
}

TEST(ChildProcess, MissingProgramIsAnErrorWithTheSystemsText) {
    auto ran = run_child({L"C:\\nowhere\\missing.exe", L"missing", true});
    ASSERT_FALSE(ran.has_value());
    EXPECT_FALSE(ran.error().empty());
}

}  // namespace
}  // namespace wrenlet
