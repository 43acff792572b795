#include "util/child_process_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "util/file_ops.hpp"
#include "util/handle_windows.hpp"

namespace wrenlet {
namespace {

std::string last_error_text() { return fs::system_error_text(static_cast<int>(GetLastError())); }

// An inheritable copy of `source` for the child; none when the stream is not there (a program
// started without a console has no standard streams at all).
Handle inheritable_copy(HANDLE source) {
    if (source == nullptr || source == INVALID_HANDLE_VALUE) return Handle();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return Handle();
    }
    return Handle(copy);
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        DeleteProcThreadAttributeList(list);
        ::operator delete(list);
    }
};
using AttributeList = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

Result<AttributeList> handle_list_attribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size));
    if (!InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        const std::string error = last_error_text();
        ::operator delete(raw);
        return fail(error);
    }
    AttributeList list(raw);
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return fail(last_error_text());
    }
    return list;
}

// How long a helper may take. reg.exe needs a fraction of a second; one that has not ended by
// then is stuck (a process that never exits after its work is done happens, under Wine too) and
// must not hold the tray's thread for ever.
constexpr DWORD child_limit_ms = 30000;

// Waits for `process` and meanwhile hands every message of this thread to its window, so a
// tray icon or box of ours stays responsive. A quit request seen while waiting is put back for
// the caller's own loop. A child still running after the limit is ended, and that is the error.
Result<void> wait_answering_messages(HANDLE process) {
    std::optional<WPARAM> quit;
    const ULONGLONG until = GetTickCount64() + child_limit_ms;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now >= until ? 0 : static_cast<DWORD>(until - now);
        const DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, left, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_TIMEOUT) {
            TerminateProcess(process, 1);
            if (quit) PostQuitMessage(static_cast<int>(*quit));
            return fail("the helper did not finish within 30 s and was ended");
        }
        if (woke != WAIT_OBJECT_0 + 1) return fail(last_error_text());
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = message.wParam;
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (quit) PostQuitMessage(static_cast<int>(*quit));
    return {};
}

}  // namespace

Result<unsigned long> run_child(const ChildRun& run) {
    Handle nowhere;
    if (run.quiet) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        nowhere = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
        if (!nowhere.valid()) return fail("cannot open NUL: " + last_error_text());
    }
    const Handle input = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
    const Handle output = run.quiet ? Handle() : inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
    const Handle error = run.quiet ? Handle() : inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = run.quiet ? nowhere.get() : output.get();
    startup.StartupInfo.hStdError = run.quiet ? nowhere.get() : error.get();

    // Exactly these handles pass to the child; each once (the list refuses repeats).
    std::vector<HANDLE> passed;
    for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                          startup.StartupInfo.hStdError}) {
        if (handle != nullptr && std::find(passed.begin(), passed.end(), handle) == passed.end()) {
            passed.push_back(handle);
        }
    }
    AttributeList attributes;
    if (!passed.empty()) {
        auto list = handle_list_attribute(passed);
        if (!list) return fail(list.error());
        attributes = std::move(*list);
        startup.lpAttributeList = attributes.get();
    }

    std::wstring command_line = run.command_line;  // CreateProcessW may write into it
    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_NO_WINDOW | (attributes ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (!CreateProcessW(run.program.c_str(), command_line.data(), nullptr, nullptr, passed.empty() ? FALSE : TRUE,
                        flags, nullptr, nullptr, &startup.StartupInfo, &process)) {
        return fail(last_error_text());
    }
    const Handle process_handle(process.hProcess);
    const Handle thread_handle(process.hThread);
    if (auto waited = wait_answering_messages(process.hProcess); !waited) return fail(waited.error());
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code)) return fail(last_error_text());
    return static_cast<unsigned long>(code);
}

}  // namespace wrenlet
