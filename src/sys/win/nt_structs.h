#pragma once
// The NT structures the native calls take, as ntdll lays them out (the MinGW headers
// declare none of them for the XP edition).
#include <windows.h>

namespace qn::sys {

struct NtUnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct NtObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    NtUnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
struct NtIoStatusBlock {
    union {
        LONG Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
struct FileAttributeTagInfo {
    ULONG FileAttributes;
    ULONG ReparseTag;
};

}  // namespace qn::sys
