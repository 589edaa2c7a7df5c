// The Windows home of the system spooler: the Windows print spooler (winspool).
// A printer name is opened with OpenPrinterA; each document is started with
// StartDocPrinterA at level 1 (DOC_INFO_1A: the document name, no output file,
// data type "RAW", so the bytes go to the printer without the driver's
// rendering), holds one page and is ended with EndDocPrinter; the handle is
// released with ClosePrinter when the printer object goes.
// windows.h first, in a block of its own: winspool.h needs its types.
#include <windows.h>

#include <winspool.h>

#include <fmt/format.h>

#include <limits>
#include <string>

#include "printing/socket.h"
#include "printing/system_spooler.h"

namespace tarvio::printing {
namespace {

// The call's name and code over the system's text (socket.h's os_error gives any
// system error's text, not only a socket's).
Error win32_error(std::string_view call, DWORD code) {
    return os_error(static_cast<int>(code))
        .context(fmt::format("{} failed with error {}", call, code));
}

class WinspoolPrinter final : public SpoolerPrinter {
public:
    explicit WinspoolPrinter(HANDLE handle) : m_handle(handle) {}
    WinspoolPrinter(const WinspoolPrinter&) = delete;
    WinspoolPrinter& operator=(const WinspoolPrinter&) = delete;
    ~WinspoolPrinter() override { ::ClosePrinter(m_handle); }

    bool start_document(const DocumentInfo& info) override {
        // DOC_INFO_1A takes non-const texts; the spooler only reads them.
        m_name.assign(info.name);
        m_data_type.assign(info.data_type);
        DOC_INFO_1A document{};
        document.pDocName = m_name.data();
        document.pOutputFile = nullptr;
        document.pDatatype = m_data_type.data();
        return check("StartDocPrinterA",
                     ::StartDocPrinterA(m_handle, 1, reinterpret_cast<LPBYTE>(&document)) != 0);
    }

    bool start_page() override { return check("StartPagePrinter", ::StartPagePrinter(m_handle)); }

    bool write(std::span<const std::uint8_t> data) override {
        // One call takes at most a DWORD's worth.
        if (data.size() > std::numeric_limits<DWORD>::max()) {
            m_last_error = Error("document larger than the spooler takes in one write");
            return false;
        }
        DWORD written = 0;
        return check("WritePrinter",
                     ::WritePrinter(m_handle, const_cast<std::uint8_t*>(data.data()),
                                    static_cast<DWORD>(data.size()), &written));
    }

    bool end_page() override { return check("EndPagePrinter", ::EndPagePrinter(m_handle)); }
    bool end_document() override { return check("EndDocPrinter", ::EndDocPrinter(m_handle)); }

    std::optional<Error> last_error() const override { return m_last_error; }

private:
    // Keeps the system's error of a failed call, read at once, before another call
    // replaces it.
    bool check(std::string_view call, BOOL succeeded) {
        if (succeeded == 0) {
            m_last_error = win32_error(call, ::GetLastError());
            return false;
        }
        return true;
    }

    HANDLE m_handle;
    std::string m_name;
    std::string m_data_type;
    std::optional<Error> m_last_error;
};

class WinSpooler final : public Spooler {
public:
    Expected<std::unique_ptr<SpoolerPrinter>> open(const std::string& name) override {
        // The name's UTF-8 bytes as they are, not converted to the ANSI code page.
        std::string text = name;
        HANDLE handle = nullptr;
        if (::OpenPrinterA(text.data(), &handle, nullptr) == 0) {
            return win32_error("OpenPrinterA", ::GetLastError());
        }
        return std::unique_ptr<SpoolerPrinter>(std::make_unique<WinspoolPrinter>(handle));
    }
};

}  // namespace

std::unique_ptr<Spooler> make_system_spooler() {
    return std::make_unique<WinSpooler>();
}

}  // namespace tarvio::printing
