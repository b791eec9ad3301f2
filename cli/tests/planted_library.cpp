// A library that a hostile user leaves in a folder under the name of one hvq needs: loaded,
// it leaves a mark in the folder it was loaded from and ends the program, so that a test
// sees whether hvq took it.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void Planted() {
  int fd = ::open("PLANTED-LIBRARY-LOADED", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::_exit(97);
}
