// The AVI file services the plug-ins call to write AVI files, with the records they take.
// Files are created and written, never read: a RIFF AVI with an idx1 index, continued in
// OpenDML AVIX parts (with indx/ix## indexes) beyond 1 GiB.
//
// Threads: each file (and its streams) may be used from any thread; calls on one file are
// serialised by the file. Different files are independent.
#pragma once

#include <objbase.h>
#include <windows.h>

#define mmioFOURCC(c0, c1, c2, c3)                                                                \
  (static_cast<DWORD>(static_cast<BYTE>(c0)) | (static_cast<DWORD>(static_cast<BYTE>(c1)) << 8) | \
   (static_cast<DWORD>(static_cast<BYTE>(c2)) << 16) |                                            \
   (static_cast<DWORD>(static_cast<BYTE>(c3)) << 24))
typedef DWORD FOURCC;

#define streamtypeVIDEO mmioFOURCC('v', 'i', 'd', 's')
#define streamtypeAUDIO mmioFOURCC('a', 'u', 'd', 's')
#define streamtypeMIDI mmioFOURCC('m', 'i', 'd', 's')
#define streamtypeTEXT mmioFOURCC('t', 'x', 't', 's')

// Open modes (AVIFileOpenW). Only creating for writing is supported.
#define OF_READ 0x00000000
#define OF_WRITE 0x00000001
#define OF_READWRITE 0x00000002
#define OF_SHARE_EXCLUSIVE 0x00000010
#define OF_SHARE_DENY_WRITE 0x00000020
#define OF_SHARE_DENY_NONE 0x00000040
#define OF_CREATE 0x00001000

// Sample flags (AVIStreamWrite).
#define AVIIF_KEYFRAME 0x00000010L

#define WAVE_FORMAT_PCM 1

// Errors: HRESULTs of the interface facility, low 16 bits 0x4000 + n.
#define MAKE_AVIERR(error) static_cast<HRESULT>(0x80040000u | (0x4000u + (error)))
#define AVIERR_OK 0L
#define AVIERR_UNSUPPORTED MAKE_AVIERR(101)
#define AVIERR_BADFORMAT MAKE_AVIERR(102)
#define AVIERR_MEMORY MAKE_AVIERR(103)
#define AVIERR_NOMEMORY AVIERR_MEMORY
#define AVIERR_INTERNAL MAKE_AVIERR(104)
#define AVIERR_BADFLAGS MAKE_AVIERR(105)
#define AVIERR_BADPARAM MAKE_AVIERR(106)
#define AVIERR_BADSIZE MAKE_AVIERR(107)
#define AVIERR_BADHANDLE MAKE_AVIERR(108)
#define AVIERR_FILEREAD MAKE_AVIERR(109)
#define AVIERR_FILEWRITE MAKE_AVIERR(110)
#define AVIERR_FILEOPEN MAKE_AVIERR(111)
#define AVIERR_BUFFERTOOSMALL MAKE_AVIERR(116)
#define AVIERR_ERROR MAKE_AVIERR(199)

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;
static_assert(sizeof(RECT) == 16);

// The description of a stream given when it is created; written into its strh header.
typedef struct _AVISTREAMINFOW {
  DWORD fccType;     // streamtype*
  DWORD fccHandler;  // codec fourcc
  DWORD dwFlags;
  DWORD dwCaps;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwScale;  // time unit = dwScale / dwRate seconds
  DWORD dwRate;
  DWORD dwStart;
  DWORD dwLength;  // ignored on creation: counted as samples are written
  DWORD dwInitialFrames;
  DWORD dwSuggestedBufferSize;  // raised to the largest sample written
  DWORD dwQuality;
  DWORD dwSampleSize;  // 0: one sample per write; else bytes per sample
  RECT rcFrame;
  DWORD dwEditCount;
  DWORD dwFormatChangeCount;
  WCHAR szName[64];
} AVISTREAMINFOW;
static_assert(sizeof(AVISTREAMINFOW) == 204);
static_assert(offsetof(AVISTREAMINFOW, fccType) == 0);
static_assert(offsetof(AVISTREAMINFOW, fccHandler) == 4);
static_assert(offsetof(AVISTREAMINFOW, dwFlags) == 8);
static_assert(offsetof(AVISTREAMINFOW, dwCaps) == 12);
static_assert(offsetof(AVISTREAMINFOW, wPriority) == 16);
static_assert(offsetof(AVISTREAMINFOW, wLanguage) == 18);
static_assert(offsetof(AVISTREAMINFOW, dwScale) == 20);
static_assert(offsetof(AVISTREAMINFOW, dwRate) == 24);
static_assert(offsetof(AVISTREAMINFOW, dwStart) == 28);
static_assert(offsetof(AVISTREAMINFOW, dwLength) == 32);
static_assert(offsetof(AVISTREAMINFOW, dwInitialFrames) == 36);
static_assert(offsetof(AVISTREAMINFOW, dwSuggestedBufferSize) == 40);
static_assert(offsetof(AVISTREAMINFOW, dwQuality) == 44);
static_assert(offsetof(AVISTREAMINFOW, dwSampleSize) == 48);
static_assert(offsetof(AVISTREAMINFOW, rcFrame) == 52);
static_assert(offsetof(AVISTREAMINFOW, dwEditCount) == 68);
static_assert(offsetof(AVISTREAMINFOW, dwFormatChangeCount) == 72);
static_assert(offsetof(AVISTREAMINFOW, szName) == 76);

// Video format (strf of a video stream).
typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biSize) == 0);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4);
static_assert(offsetof(BITMAPINFOHEADER, biHeight) == 8);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24);
static_assert(offsetof(BITMAPINFOHEADER, biYPelsPerMeter) == 28);
static_assert(offsetof(BITMAPINFOHEADER, biClrUsed) == 32);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36);

// Audio format (strf of an audio stream), byte-packed as on the target.
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
} WAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, wFormatTag) == 0);
static_assert(offsetof(WAVEFORMATEX, nChannels) == 2);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);

// Opaque handles; both are reference counted.
typedef struct QorvAviFile* PAVIFILE;
typedef struct QorvAviStream* PAVISTREAM;

// Library use count. Files can be opened without it; it is kept for balance only.
WINBASEAPI void WINAPI AVIFileInit(void);
WINBASEAPI void WINAPI AVIFileExit(void);

// Creates (emptying an existing file) `path` for writing. `mode` must hold OF_CREATE and
// OF_WRITE or OF_READWRITE; `handler` must be null. The file gets one reference.
// Failure: AVIERR_FILEOPEN with GetLastError telling why, *file set to null.
WINBASEAPI HRESULT WINAPI AVIFileOpenW(PAVIFILE* file, LPCWSTR path, UINT mode, LPCLSID handler);
// Adds a stream (one reference; the stream holds one on its file). Streams are numbered
// in the order they are created. A stream may be added after samples were written, as
// long as the room reserved for headers suffices (else AVIERR_BUFFERTOOSMALL).
WINBASEAPI HRESULT WINAPI AVIFileCreateStreamW(PAVIFILE file, PAVISTREAM* stream,
                                               AVISTREAMINFOW* info);
// Sets the stream's format (BITMAPINFOHEADER for video, WAVEFORMATEX for audio) before
// its first sample; AVIERR_BADFORMAT when the record is too short for its kind.
WINBASEAPI HRESULT WINAPI AVIStreamSetFormat(PAVISTREAM stream, LONG position, LPVOID format,
                                             LONG formatSize);
// Appends one chunk: samples always go to the end of the stream, in the order written
// across streams (`start` is not used to place them). A stream with dwSampleSize 0 takes
// one sample per write (`samples` must be 1); otherwise `size` must be a multiple of
// dwSampleSize and gives the count. Chunks of fixed-sample-size streams are always
// indexed as key frames. A chunk the disk cannot take is refused (AVIERR_FILEWRITE,
// GetLastError ERROR_DISK_FULL when the disk is full) and the file stays as it was.
WINBASEAPI HRESULT WINAPI AVIStreamWrite(PAVISTREAM stream, LONG start, LONG samples, LPVOID buffer,
                                         LONG size, DWORD flags, LONG* samplesWritten,
                                         LONG* bytesWritten);
// Reference counting: each returns the count left. The file is completed (headers with
// their final counters, indexes) and closed when its last reference goes, which is after
// its streams are released.
WINBASEAPI ULONG WINAPI AVIStreamAddRef(PAVISTREAM stream);
WINBASEAPI ULONG WINAPI AVIStreamRelease(PAVISTREAM stream);
WINBASEAPI ULONG WINAPI AVIFileAddRef(PAVIFILE file);
WINBASEAPI ULONG WINAPI AVIFileRelease(PAVIFILE file);

// Added for this platform: the size at which a new RIFF part begins (1 GiB by default,
// at least 64 KiB), for files opened afterwards. Lets tests see OpenDML files small.
WINBASEAPI void WINAPI QorvAvi_SetRiffPartLimit(DWORD bytes);
