#include "wincomm.h"
HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) { return INVALID_HANDLE_VALUE; }
BOOL GetCommState(HANDLE, LPDCB) { return 0; }
BOOL SetCommState(HANDLE, LPDCB) { return 0; }
BOOL SetCommTimeouts(HANDLE, LPCOMMTIMEOUTS) { return 0; }
BOOL GetCommProperties(HANDLE, LPCOMMPROP) { return 0; }
BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { return 0; }
BOOL PurgeComm(HANDLE, DWORD) { return 0; }
BOOL EscapeCommFunction(HANDLE, DWORD) { return 0; }
BOOL GetCommModemStatus(HANDLE, LPDWORD) { return 0; }
BOOL CloseHandle(HANDLE) { return 0; }
void Sleep(DWORD) {}
