#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "builder/builder.h"
#include "builder/output.h"
#include "trust/trust.h"

namespace {

// The stub moves through this one block (the tar file through the ring
// below). Large enough that a read or a write costs little, small enough
// to stay in the processor's cache between the read and the write.
constexpr std::size_t BUILD_BLOCK_SIZE = 256 * 1024;
unsigned char block[BUILD_BLOCK_SIZE];

// The output's stdio buffer holds the stub's blocks and the header; the
// archive's blocks go past it.
char out_buffer[COPY_BLOCK_SIZE];

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_standard_input(const char* tar_name) { return std::strcmp(tar_name, "-") == 0; }

// The new package takes the output's name, so an output that is the tar
// file or the stub would replace the build's own input, and one that is
// not a regular file would be replaced by one: each is refused before
// anything is written. A link is looked through for this, though it is
// the link that is replaced. The tar file is read once, so a pipe, a FIFO
// or a device is as good as a file.
// tar is the tar file's status, or null when it has none.
int refuse_unsafe(const stub_source& stub, const char* installer_name, const char* tar_name,
                  const struct stat* tar) {
  if (tar != nullptr && S_ISDIR(tar->st_mode)) {
    fprintf(stderr, "Cannot pack %s: not a regular file\n", tar_name);
    return -1;
  }
  struct stat out {};
  if (stat(installer_name, &out) != 0) return 0;
  // A FIFO, a device or a directory someone made there is theirs, not an
  // older package.
  if (!S_ISREG(out.st_mode)) {
    fprintf(stderr, "Cannot create %s: not a regular file\n", installer_name);
    return -1;
  }
  struct stat self {};
  const char* input = nullptr;
  if (tar != nullptr && same_file(out, *tar))
    input = tar_name;
  else if (fstat(fileno(stub.stream), &self) == 0 && same_file(out, self))
    input = stub.path.c_str();
  if (input != nullptr) {
    fprintf(stderr, "Cannot create %s: it is the same file as %s\n", installer_name, input);
    return -1;
  }
  return 0;
}

// What the archive's bytes feed besides the output, each block in order.
// One more consumer is one more field here and one more call where MD5
// is fed.
// The SHA-256 of each chunk of the archive as it streams past, kept in
// memory (32 bytes a chunk: 3.2 MiB for 100 GiB of archive at 1 MiB) and
// written after the archive, so a build from a pipe stays one pass.
struct chunk_digests {
  uint32_t chunk_size = 0;  // 0: the package is not chunked
  uint64_t in_chunk = 0;    // bytes of the current chunk hashed so far
  message_hash hash;
  std::string list;
};

void add_chunk_bytes(chunk_digests* chunks, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (chunks->in_chunk == 0) message_hash_start(&chunks->hash, SIGNATURE_SHA256);
    const uint64_t room = chunks->chunk_size - chunks->in_chunk;
    const std::size_t take = size < room ? size : static_cast<std::size_t>(room);
    message_hash_update(&chunks->hash, data, take);
    data += take;
    size -= take;
    chunks->in_chunk += take;
    if (chunks->in_chunk == chunks->chunk_size) {
      unsigned char digest[MESSAGE_DIGEST_MAX];
      message_hash_finish(&chunks->hash, digest);
      chunks->list.append(reinterpret_cast<const char*>(digest), CHUNK_DIGEST_BYTES);
      chunks->in_chunk = 0;
    }
  }
}

// The last chunk, when it is short.
void finish_chunks(chunk_digests* chunks) {
  if (chunks->in_chunk == 0) return;
  unsigned char digest[MESSAGE_DIGEST_MAX];
  message_hash_finish(&chunks->hash, digest);
  chunks->list.append(reinterpret_cast<const char*>(digest), CHUNK_DIGEST_BYTES);
  chunks->in_chunk = 0;
}

struct archive_consumers {
  hash_state* md5 = nullptr;
  chunk_digests* chunks = nullptr;  // a signed package's chunk digests, or null
};

// Blocks handed from the copy to the thread that does MD5, so that the
// digest takes a core of its own instead of time between a read and a
// write. Either side that has to wait is woken once per half ring, not per
// block: each wake-up is a system call, and in a virtual machine an
// interrupt to the other core. 1 MiB in all, whatever the tar file's size.
constexpr int RING_BLOCKS = 8;
constexpr uint64_t RING_BATCH = RING_BLOCKS / 2;
constexpr std::size_t RING_BLOCK_SIZE = 128 * 1024;

struct copy_ring {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t filled_more = PTHREAD_COND_INITIALIZER;  // or the copy finished
  pthread_cond_t hashed_more = PTHREAD_COND_INITIALIZER;
  std::unique_ptr<unsigned char[]> blocks;
  std::size_t lengths[RING_BLOCKS] = {};
  uint64_t filled = 0;      // blocks the copy has handed over
  uint64_t hashed = 0;      // blocks the thread is done with
  bool finished = false;    // the copy hands over no more
  bool copy_waits = false;  // the copy waits for a free half ring
  archive_consumers consumers;
};

unsigned char* ring_block(copy_ring* ring, uint64_t n) {
  return ring->blocks.get() + (n % RING_BLOCKS) * RING_BLOCK_SIZE;
}

void consume(const archive_consumers& consumers, const unsigned char* bytes, std::size_t size) {
  if (consumers.md5 != nullptr) md5_process(consumers.md5, bytes, static_cast<unsigned long>(size));
  if (consumers.chunks != nullptr && consumers.chunks->chunk_size != 0) add_chunk_bytes(consumers.chunks, bytes, size);
}

// The thread: every block handed over, in order, until the copy has
// finished and nothing is left.
void* consume_ring_blocks(void* argument) {
  auto* ring = static_cast<copy_ring*>(argument);
  pthread_mutex_lock(&ring->lock);
  for (;;) {
    while (ring->filled - ring->hashed < RING_BATCH && !ring->finished)
      pthread_cond_wait(&ring->filled_more, &ring->lock);
    if (ring->hashed == ring->filled) break;
    while (ring->hashed < ring->filled) {
      const uint64_t n = ring->hashed;
      pthread_mutex_unlock(&ring->lock);
      consume(ring->consumers, ring_block(ring, n), ring->lengths[n % RING_BLOCKS]);
      pthread_mutex_lock(&ring->lock);
      ++ring->hashed;
      if (ring->copy_waits && ring->filled - ring->hashed <= RING_BLOCKS - RING_BATCH)
        pthread_cond_signal(&ring->hashed_more);
    }
  }
  pthread_mutex_unlock(&ring->lock);
  return nullptr;
}

// With every signal blocked, so that an interrupt always reaches the
// thread that copies, whose handler removes the unfinished file.
bool start_consuming(copy_ring* ring, pthread_t* thread) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int started = pthread_create(thread, nullptr, consume_ring_blocks, ring);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started == 0;
}

// All of size bytes to fd, -1 on a failure.
int write_all(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return -1;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

// Copies in to out from in's position to its end, adds the count to
// *moved and feeds the same bytes to the consumers: on a second core
// when there is one, else between the read and the write. The thread has
// finished with every block when this returns. A short read without the
// error indicator is the end of the input. The blocks go to out's
// descriptor, past its buffer, emptied first: whole blocks in one write
// each, where the buffer would split every one at its own boundary.
int pass_through(FILE* in, FILE* out, const archive_consumers& consumers, uint64_t* moved, const char* read_error,
                 const char* write_error) {
  if (fflush(out) != 0) {
    fputs(write_error, stderr);
    return -1;
  }
  copy_ring ring;
  ring.consumers = consumers;
  ring.blocks.reset(new unsigned char[RING_BLOCKS * RING_BLOCK_SIZE]);
  pthread_t thread{};
  const bool threaded = hashing_threads() >= 2 && start_consuming(&ring, &thread);
  int result = 0;
  for (uint64_t n = 0; !feof(in); ++n) {
    if (threaded) {
      // The block about to be overwritten must have been consumed; once
      // waiting, wait for half the ring.
      pthread_mutex_lock(&ring.lock);
      if (n - ring.hashed >= RING_BLOCKS) {
        ring.copy_waits = true;
        while (n - ring.hashed > RING_BLOCKS - RING_BATCH) pthread_cond_wait(&ring.hashed_more, &ring.lock);
        ring.copy_waits = false;
      }
      pthread_mutex_unlock(&ring.lock);
    }
    unsigned char* block = ring_block(&ring, n);
    const std::size_t got = fread(block, 1, RING_BLOCK_SIZE, in);
    if (got < RING_BLOCK_SIZE && ferror(in)) {
      fputs(read_error, stderr);
      result = -1;
      break;
    }
    if (threaded) {
      pthread_mutex_lock(&ring.lock);
      ring.lengths[n % RING_BLOCKS] = got;
      ring.filled = n + 1;
      if (ring.filled - ring.hashed >= RING_BATCH) pthread_cond_signal(&ring.filled_more);
      pthread_mutex_unlock(&ring.lock);
    } else {
      consume(consumers, block, got);
    }
    if (write_all(fileno(out), block, got) != 0) {
      fputs(write_error, stderr);
      result = -1;
      break;
    }
    *moved += got;
  }
  if (threaded) {
    pthread_mutex_lock(&ring.lock);
    ring.finished = true;
    pthread_cond_signal(&ring.filled_more);
    pthread_mutex_unlock(&ring.lock);
    pthread_join(thread, nullptr);
  }
  return result;
}

// Copies count bytes of in from offset from into out.
int copy_range(FILE* in, uint64_t from, uint64_t count, FILE* out) {
  if (seek_package(in, from) != 0) {
    fputs("Read tar error\n", stderr);
    return -1;
  }
  while (count > 0) {
    const std::size_t want = count < BUILD_BLOCK_SIZE ? static_cast<std::size_t>(count) : BUILD_BLOCK_SIZE;
    const std::size_t got = fread(block, 1, want, in);
    if (got < want) {
      fputs("Read tar error\n", stderr);
      return -1;
    }
    if (fwrite(block, 1, got, out) < got) {
      fputs("Write installer file error\n", stderr);
      return -1;
    }
    count -= got;
  }
  return 0;
}

// The settings section and how the stub's image takes it, worked out
// before the output is opened, so that a stub that cannot take it leaves
// the output as it was.
struct settings_plan {
  std::string section;
  elf_addition plan;
};

int plan_settings(const stub_source& stub, const package_settings& settings, settings_plan* planned) {
  elf_image image;
  planned->section = encode_settings(settings);
  if (read_elf_image(stub.stream, stub.image_end, &image) != 0) return -1;
  return plan_elf_addition(image, SETTINGS_SECTION, planned->section.size(), &planned->plan);
}

// The stub with one more section, holding the settings: its ELF header,
// its bytes up to the section header table, the settings, then the name
// table and the longer section header table, all in the stub's own class
// and byte order. *image_size is where the new image ends.
int write_stub_with_settings(const stub_source& stub_file, FILE* out, const settings_plan& planned,
                             uint64_t* image_size, uint64_t* slot_offset) {
  FILE* stub = stub_file.stream;
  const elf_addition& plan = planned.plan;
  const std::string& section = planned.section;
  if (fwrite(plan.header.data(), 1, plan.header.size(), out) < plan.header.size()) {
    fputs("Write installer file error\n", stderr);
    return -1;
  }
  if (copy_range(stub, plan.header.size(), plan.copy_end - plan.header.size(), out) != 0) return -1;
  if (fwrite(section.data(), 1, section.size(), out) < section.size() ||
      fwrite(plan.tail.data(), 1, plan.tail.size(), out) < plan.tail.size()) {
    fputs("Write installer file error\n", stderr);
    return -1;
  }
  *image_size = plan.copy_end + section.size() + plan.tail.size();
  *slot_offset = plan.copy_end + SIGNATURE_SLOT_AT;
  return 0;
}

int write_header(FILE* out, uint64_t archive_size, const unsigned char digest[DIGEST_BYTES]) {
  unsigned char size[ARCHIVE_SIZE_BYTES];
  encode_archive_size(archive_size, size);
  if (fwrite(size, 1, ARCHIVE_SIZE_BYTES, out) < ARCHIVE_SIZE_BYTES) {
    perror("Archive size write error");
    return -1;
  }
  if (fwrite(digest, 1, DIGEST_BYTES, out) < DIGEST_BYTES) {
    perror("MD5sum write error");
    return -1;
  }
  return 0;
}

// Writes the stub, a header of zeros, and the archive while digesting it;
// then goes back and fills in the header. The tar file is read once, so
// the digest and the size describe exactly the bytes that were written,
// whatever the file does meanwhile.
int write_package(const stub_source& stub, FILE* out, FILE* tar, const char* installer_name,
                  const settings_plan* settings, uint64_t* slot_offset, chunk_digests* chunks,
                  uint64_t* archive_offset) {
  uint64_t header_offset = stub.image_end;
  if (settings != nullptr) {
    if (write_stub_with_settings(stub, out, *settings, &header_offset, slot_offset) != 0) return -1;
  } else if (copy_range(stub.stream, 0, stub.image_end, out) != 0) {
    return -1;
  }
  const unsigned char zeros[DIGEST_BYTES] = {};
  if (write_header(out, 0, zeros) != 0) return -1;

  hash_state state;
  md5_init(&state);
  archive_consumers consumers;
  consumers.md5 = &state;
  consumers.chunks = chunks;
  uint64_t archive_size = 0;
  if (pass_through(tar, out, consumers, &archive_size, "Read file error\n", "Write to installer error\n") != 0)
    return -1;
  if (chunks->chunk_size != 0) {
    // The list follows the archive, and the header's MD5 covers it too.
    finish_chunks(chunks);
    md5_process(&state, reinterpret_cast<const unsigned char*>(chunks->list.data()),
                static_cast<unsigned long>(chunks->list.size()));
    if (fwrite(chunks->list.data(), 1, chunks->list.size(), out) < chunks->list.size()) {
      fputs("Write to installer error\n", stderr);
      return -1;
    }
  }
  *archive_offset = header_offset + PACKAGE_HEADER_SIZE;
  unsigned char digest[DIGEST_BYTES];
  md5_done(&state, digest);

  // The tail of the archive reaches the file here; a full disk shows up
  // now, as it would when the file is closed.
  if (fflush(out) != 0 || seek_package(out, header_offset) != 0) {
    fprintf(stderr, "Cannot write %s: %s\n", installer_name, strerror(errno));
    return -1;
  }
  return write_header(out, archive_size, digest);
}

// Signs the complete package, open on package_fd, whose slot still holds
// zeros, and fills the slot in. It is still the new file, not yet in place.
// The signed message is what comes before the archive and the chunk
// digest list: an installer checks it without a pass over the archive.
int sign_package(int package_fd, const char* installer_name, const char* sign_key, uint64_t slot_offset,
                 std::size_t slot_size, uint64_t archive_offset, const std::string& list) {
  std::string message(static_cast<std::size_t>(archive_offset), '\0');
  for (std::size_t got = 0; got < message.size();) {
    const ssize_t n = pread(package_fd, message.data() + got, message.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fputs("Read file error\n", stderr);
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  message += list;
  std::string armored;
  if (sign_package_file(sign_key, message, slot_size, &armored) != 0) return -1;
  const ssize_t written = pwrite(package_fd, armored.data(), armored.size(), static_cast<off_t>(slot_offset));
  if (written != static_cast<ssize_t>(armored.size())) {
    fprintf(stderr, "Cannot write %s: %s\n", installer_name, written < 0 ? strerror(errno) : "short write");
    return -1;
  }
  return 0;
}

}  // namespace

int create_package(const stub_source& stub, const char* installer_name, const char* tar_name,
                   const package_settings* settings, const char* sign_key) {
  // A standard input that was closed at start has lent its descriptor to
  // the program's own file, or would lend it to the output: it is a tar
  // file that cannot be opened, and fails where a missing file would.
  const bool from_stdin = is_standard_input(tar_name);
  int stdin_error = 0;
  if (from_stdin && (fileno(stub.stream) == STDIN_FILENO || fcntl(STDIN_FILENO, F_GETFD) < 0)) stdin_error = EBADF;
  struct stat tar_status {};
  const bool have_tar =
      stdin_error == 0 && (from_stdin ? fstat(STDIN_FILENO, &tar_status) : stat(tar_name, &tar_status)) == 0;
  if (refuse_unsafe(stub, installer_name, tar_name, have_tar ? &tar_status : nullptr) != 0) return -1;
  const bool with_settings = settings != nullptr && settings->present;
  settings_plan planned;
  if (with_settings && plan_settings(stub, *settings, &planned) != 0) return -1;

  new_output out;
  if (open_new_output(installer_name, &out) != 0) return -1;
  setvbuf(out.stream, out_buffer, _IOFBF, sizeof out_buffer);
  FILE* tar = from_stdin ? stdin : fopen(tar_name, "r");
  if (stdin_error != 0) {
    errno = stdin_error;
    tar = nullptr;
  }
  if (tar == nullptr) {
    fprintf(stderr, "Cannot open %s: %s\n", tar_name, strerror(errno));
    discard_new_output(&out);
    return -1;
  }
  // Reads of whole blocks then go straight into the block, whatever the
  // tar file is; a pipe is read until the block is full.
  setvbuf(tar, nullptr, _IONBF, 0);

  uint64_t slot_offset = 0, archive_offset = 0;
  chunk_digests chunks;
  if (with_settings) chunks.chunk_size = settings->chunk_size;
  if (write_package(stub, out.stream, tar, installer_name, with_settings ? &planned : nullptr, &slot_offset, &chunks,
                    &archive_offset) != 0) {
    discard_new_output(&out);
    fclose(tar);
    return -1;
  }
  fclose(tar);
  // The header, filled in last, reaches the file here.
  if (fflush(out.stream) != 0) {
    fprintf(stderr, "Cannot write %s: %s\n", installer_name, strerror(errno));
    discard_new_output(&out);
    return -1;
  }
  if (settings != nullptr && settings->is_signed &&
      sign_package(fileno(out.stream), installer_name, sign_key, slot_offset, settings->signature_slot_size,
                   archive_offset, chunks.list) != 0) {
    discard_new_output(&out);
    return -1;
  }
  return place_new_output(&out);
}
