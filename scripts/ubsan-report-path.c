/* Linked into every program of the sanitizer build (scripts/sanitize). Built together with
   AddressSanitizer, gcc's UndefinedBehaviorSanitizer runtime ignores UBSAN_OPTIONS' log_path and
   writes to stderr, where a program started by a test loses it; this points that runtime's reports
   at the file named by VAULTORY_UBSAN_LOG_PATH (the process id is appended). */
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void ubsan_report_path(void) {
  const char* path = getenv("VAULTORY_UBSAN_LOG_PATH");
  if (path == NULL || *path == '\0') return;
  void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (ubsan == NULL) return;
  void (*set_path)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
  if (set_path != NULL) set_path(path);
}
