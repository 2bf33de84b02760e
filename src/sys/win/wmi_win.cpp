/*
 * Runs WQL queries through WMI's scripting objects by late-bound COM calls and returns each row as
 * text values keyed by property name. query prepares COM on the calling thread and passes the text
 * to run, which connects, executes and walks rows and their properties. On the way invoke makes
 * the calls by name, dispatchOf and enumOf turn returned variants into owned pointers, and
 * valueText renders the values. run is separate so that its COM pointers are released before query
 * shuts COM down. The elevation check is independent of all this and asks the process token.
 */
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/utf.h"
#include "sys/wmi.h"

namespace qn::sys {
namespace {

// Gives back the one reference a Com pointer owns. Com does not add a reference itself, so a
// borrowed pointer needs AddRef before it is wrapped, as in dispatchOf.
struct Releaser {
    void operator()(IUnknown* p) const {
        if (p) p->Release();
    }
};
template <class T>
using Com = std::unique_ptr<T, Releaser>;

// Owns what the variant holds: clearing it frees a string or releases an object. Copying is barred
// because two bitwise copies would both clear the same content.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

std::string hresultText(HRESULT hr) {
    wchar_t* msg = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::string text;
    if (n > 0 && msg) {
        text = from_wide(std::wstring_view(msg, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (msg) LocalFree(msg);
    // Not every HRESULT has a system message, and COM servers define their own. Such a code comes
    // out in hex, for example "error 0x80041010".
    if (text.empty()) text = format("error 0x%08X", static_cast<unsigned>(hr));
    return text;
}

Error comError(const std::string& what, HRESULT hr, const std::string& detail = "") {
    // The server's own description wins over the system text. The HRESULT travels along as payload
    // because run decides by it, not by the text, whether its fallback applies.
    std::string text = what + ": " + (detail.empty() ? hresultText(hr) : detail);
    return Error(text).with_payload(ComError{static_cast<std::uint32_t>(hr)});
}

// Calls a method or reads a property by name.
Result<void> invoke(IDispatch* obj, const wchar_t* name, WORD kind, std::vector<VARIANT> args, VARIANT* out) {
    // The arguments are bitwise copies, so the caller still owns and clears their contents. out
    // must arrive initialised; what the call puts there belongs to the caller.
    DISPID id = 0;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    const std::string what = from_wide(name);
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return fail(comError(what, hr));
    // IDispatch expects the arguments last one first, so (a, b) is passed as (b, a) and callers
    // can write them in natural order.
    std::reverse(args.begin(), args.end());
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    EXCEPINFO ex{};
    hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, out, &ex, nullptr);
    if (FAILED(hr)) {
        HRESULT code = hr;
        std::string detail;
        // DISP_E_EXCEPTION only says that the server raised an error; the real code and
        // description are in ex. A zero scode leaves the general code in place.
        if (hr == DISP_E_EXCEPTION) {
            if (ex.scode != 0) code = ex.scode;
            if (ex.bstrDescription) detail = from_wide(ex.bstrDescription);
        }
        // These strings belong to the caller once the call fails. detail already has its own copy
        // of the description.
        if (ex.bstrSource) SysFreeString(ex.bstrSource);
        if (ex.bstrDescription) SysFreeString(ex.bstrDescription);
        if (ex.bstrHelpFile) SysFreeString(ex.bstrHelpFile);
        return fail(comError(what, code, detail));
    }
    return {};
}

Result<Com<IDispatch>> dispatchOf(VARIANT& v, const std::string& what) {
    if (v.vt != VT_DISPATCH || v.pdispVal == nullptr) return fail(Error(what + ": not an object"));
    // The variant keeps its reference and releases it when cleared, so the returned pointer needs
    // one of its own to outlive it.
    v.pdispVal->AddRef();
    return Com<IDispatch>(v.pdispVal);
}

Result<Com<IEnumVARIANT>> enumOf(IDispatch* obj, const std::string& of) {
    Var e;
    // By its well-known id: not every automation server answers the name.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXCEPINFO ex{};
    HRESULT hr0 = obj->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                              &none, &e.v, &ex, nullptr);
    if (FAILED(hr0)) {
        // Unwrapped as in invoke, so that run sees E_NOTIMPL even when the server reports it
        // through an exception.
        HRESULT code = hr0 == DISP_E_EXCEPTION && ex.scode != 0 ? ex.scode : hr0;
        std::string detail = ex.bstrDescription ? from_wide(ex.bstrDescription) : "";
        if (ex.bstrSource) SysFreeString(ex.bstrSource);
        if (ex.bstrDescription) SysFreeString(ex.bstrDescription);
        if (ex.bstrHelpFile) SysFreeString(ex.bstrHelpFile);
        return fail(comError("_NewEnum of " + of, code, detail));
    }
    // Servers hand out the enumerator as either kind of interface. The pointer is borrowed from e,
    // which releases it on return; QueryInterface below adds the reference that the result owns.
    IUnknown* unk = e.v.vt == VT_UNKNOWN ? e.v.punkVal : (e.v.vt == VT_DISPATCH ? e.v.pdispVal : nullptr);
    if (unk == nullptr) return fail(Error("can't get IEnumVARIANT, enum is nil"));
    IEnumVARIANT* en = nullptr;
    HRESULT hr = unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&en));
    // This error and the one above carry no ComError payload, so they do not lead run into reading
    // properties by name.
    if (FAILED(hr) || en == nullptr) return fail(Error("can't get IEnumVARIANT, enum is nil"));
    return Com<IEnumVARIANT>(en);
}

std::string valueText(const VARIANT& v) {
    // VT_ARRAY is a flag joined to the element type: a string array is 0x2008, which would match
    // no case below. Arrays give empty text, as do null and the types not listed.
    if (v.vt & VT_ARRAY) return "";
    switch (v.vt) {
        // to_string makes a number of the one-byte types: a value of 65 reads "65", not "A".
        case VT_I1: return std::to_string(v.cVal);
        case VT_UI1: return std::to_string(v.bVal);
        case VT_I2: return std::to_string(v.iVal);
        case VT_UI2: return std::to_string(v.uiVal);
        case VT_I4: return std::to_string(v.lVal);
        case VT_UI4: return std::to_string(v.ulVal);
        case VT_INT: return std::to_string(v.intVal);
        case VT_UINT: return std::to_string(v.uintVal);
        case VT_I8: return std::to_string(v.llVal);
        case VT_UI8: return std::to_string(v.ullVal);
        case VT_R4: return WmiFloatText(static_cast<double>(v.fltVal));
        case VT_R8: return WmiFloatText(v.dblVal);
        // Automation's true is -1, so the test is for nonzero and not for 1.
        case VT_BOOL: return v.boolVal ? "true" : "false";
        // The length comes from the BSTR itself, so text behind an embedded NUL is kept. A null
        // BSTR counts as an empty string.
        case VT_BSTR: return v.bstrVal ? from_wide(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal))) : "";
        default: {
            // Dates and objects as the automation layer renders them.
            if (v.vt == VT_DATE || v.vt == VT_DISPATCH) {
                VARIANT t;
                VariantInit(&t);
                std::string out;
                // The conversion goes into a separate variant, so v is left as it was in spite of
                // the const_cast. If it fails, the text is empty.
                if (SUCCEEDED(VariantChangeType(&t, const_cast<VARIANT*>(&v), 0, VT_BSTR)) && t.bstrVal) {
                    out = from_wide(std::wstring_view(t.bstrVal, SysStringLen(t.bstrVal)));
                }
                VariantClear(&t);
                return out;
            }
            return "";
        }
    }
}

// The property names a "SELECT a, b FROM ..." query names; none for "*".
std::vector<std::string> selectedNames(const std::string& wql) {
    // Positions found in the upper-case copy are applied to the original, so both must have the
    // same length. For "SELECT Name, Size FROM X", sel = 0 and from = 17, which cuts out the 10
    // characters "Name, Size" with their spelling kept.
    std::string upper = ascii_upper(wql);
    auto sel = upper.find("SELECT ");
    auto from = upper.find(" FROM ");
    std::vector<std::string> out;
    if (sel == std::string::npos || from == std::string::npos || from < sel) return out;
    std::string list = wql.substr(sel + 7, from - sel - 7);
    std::size_t i = 0;
    // The bound includes the end so that a trailing comma is noticed: for "a," the second pass
    // starts at 2, finds an empty name and gives up.
    while (i <= list.size()) {
        std::size_t j = list.find(',', i);
        if (j == std::string::npos) j = list.size();
        std::string n = list.substr(i, j - i);
        while (!n.empty() && n.front() == ' ') n.erase(0, 1);
        while (!n.empty() && n.back() == ' ') n.pop_back();
        // One empty name or a "*" discards the whole list, so the caller does not return rows with
        // only part of their properties.
        if (n.empty() || n == "*") return {};
        out.push_back(n);
        i = j + 1;
    }
    return out;
}

class WinWmi final : public Wmi {
public:
    Result<std::vector<WmiRow>> query(const std::string& wql) override {
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE, meaning COM was already set up on this thread, is a success too and must be
        // balanced by CoUninitialize. RPC_E_CHANGED_MODE means the thread has the other apartment
        // type: COM is usable, but this call added nothing to undo.
        bool uninit = SUCCEEDED(init);
        if (FAILED(init) && init != RPC_E_CHANGED_MODE) return fail(comError("CoInitializeEx", init));
        auto r = run(wql);
        if (uninit) CoUninitialize();
        return r;
    }

    Result<bool> token_elevated() override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(Error("OpenProcessToken failed"));
        DWORD elevation = 0, got = 0;
        BOOL ok = GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(20), &elevation, sizeof elevation, &got);
        CloseHandle(token);
        if (!ok) return fail(Error("GetTokenInformation failed"));
        // The query fills one DWORD, and any nonzero value counts as elevated.
        return elevation != 0;
    }

private:
    Result<std::vector<WmiRow>> run(const std::string& wql) {
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(L"WbemScripting.SWbemLocator", &clsid);
        if (FAILED(hr)) return fail(comError("WbemScripting.SWbemLocator", hr));
        IDispatch* raw = nullptr;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&raw));
        if (FAILED(hr) || raw == nullptr) return fail(comError("WbemScripting.SWbemLocator", hr));
        Com<IDispatch> locator(raw);
        Var services;
        // With no arguments, ConnectServer picks the local machine, its default namespace and the
        // caller's own identity.
        if (auto r = invoke(locator.get(), L"ConnectServer", DISPATCH_METHOD, {}, &services.v); !r) return fail(r.error());
        QN_TRY(auto svc, dispatchOf(services.v, "ConnectServer"));
        // A plain VARIANT, since Var cannot be copied into the argument list. It therefore has to
        // be cleared by hand, and that happens before done is tested so that the string is freed
        // on failure too.
        VARIANT q;
        VariantInit(&q);
        q.vt = VT_BSTR;
        q.bstrVal = SysAllocString(to_wide(wql).c_str());
        Var set;
        auto done = invoke(svc.get(), L"ExecQuery", DISPATCH_METHOD, {q}, &set.v);
        VariantClear(&q);
        if (!done) return fail(done.error());
        QN_TRY(auto results, dispatchOf(set.v, "ExecQuery"));
        QN_TRY(auto rows, enumOf(results.get(), "the result set"));
        std::vector<WmiRow> out;
        for (;;) {
            // Declared inside the loop so that each item is cleared before the next is fetched;
            // Next overwrites its target without releasing what was there.
            Var item;
            ULONG fetched = 0;
            hr = rows->Next(1, &item.v, &fetched);
            // A failure part way discards the rows read so far, so a caller gets the full result
            // or an error.
            if (FAILED(hr)) return fail(comError("Next", hr));
            if (hr == S_FALSE || fetched == 0) break;
            QN_TRY(auto row, dispatchOf(item.v, "result"));
            Var propsV;
            if (auto r = invoke(row.get(), L"Properties_", DISPATCH_PROPERTYGET, {}, &propsV.v); !r) return fail(r.error());
            QN_TRY(auto props, dispatchOf(propsV.v, "Properties_"));
            WmiRow m;
            auto listed = enumOf(props.get(), "Properties_");
            if (!listed) {
                // Some automation servers cannot list a row's properties: read the ones the
                // query names, each through Properties_.Item(name).
                auto* c = listed.error().find<ComError>();
                auto names = selectedNames(wql);
                // Only E_NOTIMPL together with a list of names allows the fallback. Any other
                // failure, or a "SELECT *", returns the original error.
                if (c == nullptr || c->hresult != static_cast<std::uint32_t>(E_NOTIMPL) || names.empty()) {
                    return fail(listed.error());
                }
                for (const auto& n : names) {
                    VARIANT arg;
                    VariantInit(&arg);
                    arg.vt = VT_BSTR;
                    arg.bstrVal = SysAllocString(to_wide(n).c_str());
                    Var named;
                    // Both flags are passed because a server may offer Item as a method or as a
                    // property with an argument.
                    auto got = invoke(props.get(), L"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {arg}, &named.v);
                    VariantClear(&arg);
                    if (!got) return fail(got.error());
                    QN_TRY(auto prop, dispatchOf(named.v, "property " + n));
                    Var value;
                    if (auto r = invoke(prop.get(), L"Value", DISPATCH_PROPERTYGET, {}, &value.v); !r) return fail(r.error());
                    // The key is spelled as in the query here, while the listing below uses the
                    // name the server reports, so upper and lower case may differ.
                    m[n] = valueText(value.v);
                }
                out.push_back(std::move(m));
                continue;
            }
            auto& each = *listed;
            for (;;) {
                Var pv;
                ULONG n = 0;
                hr = each->Next(1, &pv.v, &n);
                if (FAILED(hr)) return fail(comError("Next", hr));
                // S_FALSE with nothing fetched is the normal end of the list, not an error, so the
                // FAILED test above does not catch it.
                if (hr == S_FALSE || n == 0) break;
                QN_TRY(auto prop, dispatchOf(pv.v, "property"));
                Var name, value;
                if (auto r = invoke(prop.get(), L"Name", DISPATCH_PROPERTYGET, {}, &name.v); !r) return fail(r.error());
                // The property's own Value: reading the row's property by name is not
                // implemented everywhere.
                if (auto r = invoke(prop.get(), L"Value", DISPATCH_PROPERTYGET, {}, &value.v); !r) return fail(r.error());
                m[valueText(name.v)] = valueText(value.v);
            }
            out.push_back(std::move(m));
        }
        return out;
    }
};

}  // namespace

// The shared object holds no connection or other state: each query sets up COM, connects anew and
// lets go of both before it returns.
Wmi& real_wmi() {
    static WinWmi w;
    return w;
}

}  // namespace qn::sys
