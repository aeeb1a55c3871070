// Signed packages of this release, read once. The signature covers the
// bytes before the archive and the list of the archive's chunk digests,
// so it is checked from memory before the archive is touched; then every
// chunk is read into memory once, checked against the list, and only then
// handed on. Bytes that were checked are never read from the file again:
// a file that changes meanwhile (a network file system, qemu-user, which
// does not stop writers to the running program's file) can only make the
// run fail, never make it install something else.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "trust/trust.h"

// The ring of chunk buffers between the thread that reads and hashes and
// the one that hands chunks on. One chunk per wake-up: at 1 MiB that is a
// thousand a GiB, too few to cost anything.
struct chunk_ring {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  std::unique_ptr<unsigned char[]> buffers;
  int slots = 0;
  std::unique_ptr<std::size_t[]> lengths;
  uint64_t filled = 0;    // chunks read and judged
  uint64_t consumed = 0;  // chunks the consumer is done with
  bool stop = false;      // the consumer wants no more
  chunk_failure failure = CHUNK_OK;  // of chunk number `filled`, which then never comes
  int error_number = 0;
  pthread_t thread{};
  bool threaded = false;
};

namespace {

// Buffers in the ring: enough for the reader to run ahead while tar
// writes, within 8 MiB (at least two).
int ring_slots(uint32_t chunk_size) {
  const uint32_t fit = (8u << 20) / chunk_size;
  return fit < 2 ? 2 : fit > 4 ? 4 : static_cast<int>(fit);
}

// Starts a thread with every signal blocked, so that the signals the run
// handles reach the main thread. Returns whether it started.
bool start_thread(pthread_t* thread, void* (*body)(void*), void* argument) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(thread, nullptr, body, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

uint64_t chunk_length(const signed_chunks& chunks, uint64_t n) {
  const uint64_t at = n * chunks.chunk_size;
  const uint64_t left = chunks.archive_size - at;
  return left < chunks.chunk_size ? left : chunks.chunk_size;
}

// Bytes read and hashed at a time: the piece just read is hashed while it
// is still in the core's cache.
constexpr std::size_t PIECE_SIZE = 128 * 1024;

// Reads the piece of size bytes at offset into buffer. Returns CHUNK_OK,
// CHUNK_MISMATCH when the file ends first (what is missing does not match
// its digest either), or CHUNK_READ_ERROR with *error_number set.
chunk_failure read_piece(int fd, off_t offset, unsigned char* buffer, std::size_t size, int* error_number) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t r = pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error_number = errno;
      return CHUNK_READ_ERROR;
    }
    if (r == 0) return CHUNK_MISMATCH;
    got += static_cast<std::size_t>(r);
  }
  return CHUNK_OK;
}

bool digest_matches(const signed_chunks& chunks, uint64_t n, message_hash* hash) {
  unsigned char digest[MESSAGE_DIGEST_MAX];
  message_hash_finish(hash, digest);
  return std::memcmp(digest, chunks.list.data() + n * CHUNK_DIGEST_BYTES, CHUNK_DIGEST_BYTES) == 0;
}

// Reads chunk n into buffer and judges it against its signed digest.
chunk_failure read_chunk(const signed_chunks& chunks, uint64_t n, unsigned char* buffer, std::size_t* length,
                         int* error_number) {
  const std::size_t want = static_cast<std::size_t>(chunk_length(chunks, n));
  const off_t offset = static_cast<off_t>(chunks.archive_offset + n * chunks.chunk_size);
  message_hash hash;
  message_hash_start(&hash, SIGNATURE_SHA256);
  for (std::size_t at = 0; at < want; at += PIECE_SIZE) {
    const std::size_t size = std::min(PIECE_SIZE, want - at);
    const chunk_failure read = read_piece(chunks.fd, offset + static_cast<off_t>(at), buffer + at, size, error_number);
    if (read != CHUNK_OK) return read;
    message_hash_update(&hash, buffer + at, size);
  }
  *length = want;
  return digest_matches(chunks, n, &hash) ? CHUNK_OK : CHUNK_MISMATCH;
}

unsigned char* slot_of(chunk_ring* ring, uint32_t chunk_size, uint64_t n) {
  return ring->buffers.get() + static_cast<std::size_t>(n % ring->slots) * chunk_size;
}

// The reading thread: every chunk in turn, as long as a buffer is free,
// until the last, the first bad one, or the consumer's stop.
void* read_chunks(void* argument) {
  auto* reader = static_cast<chunk_reader*>(argument);
  chunk_ring* ring = reader->ring;
  const signed_chunks& chunks = *reader->chunks;
  const uint64_t total = chunk_count(chunks.archive_size, chunks.chunk_size);
  for (uint64_t n = 0; n < total; ++n) {
    pthread_mutex_lock(&ring->lock);
    while (n - ring->consumed >= static_cast<uint64_t>(ring->slots) && !ring->stop)
      pthread_cond_wait(&ring->changed, &ring->lock);
    const bool stop = ring->stop;
    pthread_mutex_unlock(&ring->lock);
    if (stop) break;
    std::size_t length = 0;
    int error_number = 0;
    const chunk_failure judged =
        read_chunk(chunks, n, slot_of(ring, chunks.chunk_size, n), &length, &error_number);
    pthread_mutex_lock(&ring->lock);
    if (judged == CHUNK_OK) {
      ring->lengths[n % ring->slots] = length;
      ring->filled = n + 1;
    } else {
      ring->failure = judged;
      ring->error_number = error_number;
    }
    pthread_cond_signal(&ring->changed);
    pthread_mutex_unlock(&ring->lock);
    if (judged != CHUNK_OK) break;
  }
  return nullptr;
}

// Starts the reading thread (signals go to the thread that feeds tar).
// Without a thread (the process limit reached) the chunks are read in
// turn by the consumer.
void start_reader(chunk_reader* reader) {
  reader->ring = new chunk_ring;
  chunk_ring* ring = reader->ring;
  const uint32_t chunk_size = reader->chunks->chunk_size;
  ring->slots = reader->threads >= 2 ? ring_slots(chunk_size) : 1;
  ring->buffers.reset(new unsigned char[static_cast<std::size_t>(ring->slots) * chunk_size]);
  ring->lengths.reset(new std::size_t[ring->slots]);
  if (reader->threads < 2) return;
  ring->threaded = start_thread(&ring->thread, read_chunks, reader);
  if (!ring->threaded) ring->slots = 1;
}

// The next checked chunk without a message: see chunk_reader_next.
long next_chunk(chunk_reader* reader, const unsigned char** data) {
  const signed_chunks& chunks = *reader->chunks;
  const uint64_t total = chunk_count(chunks.archive_size, chunks.chunk_size);
  if (reader->ring == nullptr) start_reader(reader);
  chunk_ring* ring = reader->ring;
  const uint64_t n = reader->handed;
  if (n > 0) {
    // The chunk handed last is done with.
    pthread_mutex_lock(&ring->lock);
    ring->consumed = n;
    pthread_cond_signal(&ring->changed);
    pthread_mutex_unlock(&ring->lock);
  }
  if (n == total) return 0;
  reader->failed_chunk = n;
  if (!ring->threaded) {
    std::size_t length = 0;
    ring->failure = read_chunk(chunks, n, ring->buffers.get(), &length, &ring->error_number);
    if (ring->failure != CHUNK_OK) return -1;
    *data = ring->buffers.get();
    reader->handed = n + 1;
    return static_cast<long>(length);
  }
  pthread_mutex_lock(&ring->lock);
  while (ring->filled <= n && ring->failure == CHUNK_OK) pthread_cond_wait(&ring->changed, &ring->lock);
  const bool ready = ring->filled > n;
  const std::size_t length = ring->lengths[n % ring->slots];
  pthread_mutex_unlock(&ring->lock);
  if (!ready) return -1;
  *data = slot_of(ring, chunks.chunk_size, n);
  reader->handed = n + 1;
  return static_cast<long>(length);
}

void report_failure(chunk_failure failure, int error_number, uint64_t chunk, uint32_t chunk_size) {
  if (failure == CHUNK_READ_ERROR) {
    fprintf(stderr, "Read file error: %s\n", strerror(error_number));
    return;
  }
  fprintf(stderr, "Chunk %llu at offset %llu of the archive does not match its signed digest\n",
          static_cast<unsigned long long>(chunk), static_cast<unsigned long long>(chunk * chunk_size));
}

// --check's ring: the reading thread feeds MD5 as it reads, as an unsigned
// check does, and hands each chunk to a thread that hashes it with SHA-256
// and compares, which has time to spare (SHA-256 runs on the processor's
// SHA instructions).
struct check_ring {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  const signed_chunks* chunks = nullptr;
  std::unique_ptr<unsigned char[]> buffers;
  std::unique_ptr<std::size_t[]> lengths;
  int slots = 0;
  uint64_t filled = 0, hashed = 0;
  bool finished = false;
  uint64_t mismatch = UINT64_MAX;  // the first chunk that failed its digest
};

void* check_chunks(void* argument) {
  auto* ring = static_cast<check_ring*>(argument);
  const uint32_t chunk_size = ring->chunks->chunk_size;
  pthread_mutex_lock(&ring->lock);
  for (;;) {
    while (ring->hashed == ring->filled && !ring->finished) pthread_cond_wait(&ring->changed, &ring->lock);
    if (ring->hashed == ring->filled) break;
    const uint64_t n = ring->hashed;
    pthread_mutex_unlock(&ring->lock);
    message_hash hash;
    message_hash_start(&hash, SIGNATURE_SHA256);
    message_hash_update(&hash, ring->buffers.get() + static_cast<std::size_t>(n % ring->slots) * chunk_size,
                        ring->lengths[n % ring->slots]);
    const bool matches = digest_matches(*ring->chunks, n, &hash);
    pthread_mutex_lock(&ring->lock);
    if (!matches && ring->mismatch == UINT64_MAX) ring->mismatch = n;
    ++ring->hashed;
    pthread_cond_signal(&ring->changed);
    if (!matches) break;
  }
  pthread_mutex_unlock(&ring->lock);
  return nullptr;
}

// Reads exactly size bytes at offset. Returns 0, or -1 after "Read file error".
int read_exactly(int fd, uint64_t offset, unsigned char* buffer, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t r = pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fputs("Read file error\n", stderr);
      return -1;
    }
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

// Whether the settings parsed twice say the same: everything a setting
// can say is in its encoding, but the signature's text and place.
bool same_settings(const package_settings& a, const package_settings& b) {
  return a.present == b.present && a.signature == b.signature && a.signature_offset == b.signature_offset &&
         encode_settings(a) == encode_settings(b);
}

}  // namespace

chunk_reader::~chunk_reader() {
  chunk_reader_stop(this);
  delete ring;
}

long chunk_reader_next(void* context, const unsigned char** data) {
  auto* reader = static_cast<chunk_reader*>(context);
  const long got = next_chunk(reader, data);
  if (got < 0) report_failure(reader->ring->failure, reader->ring->error_number, reader->failed_chunk, reader->chunks->chunk_size);
  return got;
}

void chunk_reader_stop(chunk_reader* reader) {
  chunk_ring* ring = reader->ring;
  if (ring == nullptr || !ring->threaded) return;
  pthread_mutex_lock(&ring->lock);
  ring->stop = true;
  pthread_cond_signal(&ring->changed);
  pthread_mutex_unlock(&ring->lock);
  pthread_join(ring->thread, nullptr);
  ring->threaded = false;
}

int verify_signed_chunks(FILE* package, uint64_t image_end, const package_header& header,
                         const package_settings& settings, signed_chunks* chunks, std::string* signer) {
  const int fd = fileno(package);
  const uint64_t archive_offset = image_end + PACKAGE_HEADER_SIZE;
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    fputs("Read file error\n", stderr);
    return -1;
  }
  // The archive's end is the header's word, and the list follows it: a
  // file of any other length has been cut or added to.
  const auto file_size = static_cast<uint64_t>(status.st_size);
  const uint64_t size = header.archive_size;
  const uint64_t count = chunk_count(size, settings.chunk_size);
  if (file_size < archive_offset || size > file_size - archive_offset ||
      count > (file_size - archive_offset - size) / CHUNK_DIGEST_BYTES ||
      file_size - archive_offset - size != count * CHUNK_DIGEST_BYTES ||
      archive_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    fputs("Damaged package: the file does not end where its signed archive and digest list end\n", stderr);
    return -1;
  }
  // Everything before the archive, read once: the settings and header the
  // run has used so far must be the ones read here, which are signed.
  std::string prefix(static_cast<std::size_t>(archive_offset), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(prefix.data());
  if (read_exactly(fd, 0, bytes, prefix.size()) != 0) return -1;
  std::string list(static_cast<std::size_t>(count * CHUNK_DIGEST_BYTES), '\0');
  if (read_exactly(fd, archive_offset + size, reinterpret_cast<unsigned char*>(list.data()), list.size()) != 0)
    return -1;
  elf_image image;
  package_settings signed_settings;
  FILE* memory = fmemopen(prefix.data(), prefix.size(), "r");
  if (memory == nullptr) {
    perror("fmemopen");
    return -1;
  }
  const bool readable = read_elf_image(memory, prefix.size(), &image) == 0 && image.end == image_end &&
                        read_package_settings(memory, prefix.size(), image, &signed_settings) == 0;
  fclose(memory);
  if (!readable || !same_settings(settings, signed_settings) ||
      decode_archive_size(bytes + image_end) != header.archive_size ||
      std::memcmp(bytes + image_end + ARCHIVE_SIZE_BYTES, header.digest, DIGEST_BYTES) != 0) {
    fputs("Package changed while it was read; run it again from a file that is not being written\n", stderr);
    return -1;
  }
  // The slot counts as zeros: the signature cannot sign itself.
  std::memset(bytes + settings.signature_offset, 0, settings.signature_slot_size);
  if (check_package_signature(settings.signature, prefix + list, signer) != 0) return -1;
  chunks->fd = fd;
  chunks->archive_offset = archive_offset;
  chunks->archive_size = size;
  chunks->chunk_size = settings.chunk_size;
  chunks->list = std::move(list);
  return 0;
}

int verify_chunked_package(const package_header& header, bool talk, const signed_chunks& chunks) {
  progress_meter meter;
  if (talk) {
    fputs("Verifying archive integrity... ", stdout);
    progress_start(&meter, stdout, chunks.archive_size);
  }
  fflush(stdout);
  check_ring ring;
  ring.chunks = &chunks;
  ring.slots = ring_slots(chunks.chunk_size);
  ring.buffers.reset(new unsigned char[static_cast<std::size_t>(ring.slots) * chunks.chunk_size]);
  ring.lengths.reset(new std::size_t[ring.slots]);
  pthread_t thread{};
  const bool threaded = hashing_threads() >= 2 && start_thread(&thread, check_chunks, &ring);
  hash_state md5;
  md5_init(&md5);
  const uint64_t total = chunk_count(chunks.archive_size, chunks.chunk_size);
  chunk_failure failure = CHUNK_OK;
  int error_number = 0;
  uint64_t failed_chunk = 0;
  for (uint64_t n = 0; n < total && failure == CHUNK_OK; ++n) {
    if (threaded) {
      pthread_mutex_lock(&ring.lock);
      while (n - ring.hashed >= static_cast<uint64_t>(ring.slots) && ring.mismatch == UINT64_MAX)
        pthread_cond_wait(&ring.changed, &ring.lock);
      const bool stop = ring.mismatch != UINT64_MAX;
      pthread_mutex_unlock(&ring.lock);
      if (stop) break;
    }
    unsigned char* buffer = ring.buffers.get() + static_cast<std::size_t>(n % ring.slots) * chunks.chunk_size;
    const std::size_t want = static_cast<std::size_t>(chunk_length(chunks, n));
    const off_t offset = static_cast<off_t>(chunks.archive_offset + n * chunks.chunk_size);
    for (std::size_t at = 0; at < want && failure == CHUNK_OK; at += PIECE_SIZE) {
      const std::size_t size = std::min(PIECE_SIZE, want - at);
      failure = read_piece(chunks.fd, offset + static_cast<off_t>(at), buffer + at, size, &error_number);
      if (failure == CHUNK_OK) md5_process(&md5, buffer + at, static_cast<unsigned long>(size));
    }
    if (failure != CHUNK_OK) {
      failed_chunk = n;
      break;
    }
    progress_advance(&meter, want);
    ring.lengths[n % ring.slots] = want;
    if (threaded) {
      pthread_mutex_lock(&ring.lock);
      ring.filled = n + 1;
      pthread_cond_signal(&ring.changed);
      pthread_mutex_unlock(&ring.lock);
    } else {
      message_hash hash;
      message_hash_start(&hash, SIGNATURE_SHA256);
      message_hash_update(&hash, buffer, want);
      if (!digest_matches(chunks, n, &hash)) ring.mismatch = n;
      ring.hashed = n + 1;
      if (ring.mismatch != UINT64_MAX) break;
    }
  }
  if (threaded) {
    pthread_mutex_lock(&ring.lock);
    ring.finished = true;
    pthread_cond_signal(&ring.changed);
    pthread_mutex_unlock(&ring.lock);
    pthread_join(thread, nullptr);
  }
  progress_end(&meter);
  // The first chunk that failed, by either thread.
  if (ring.mismatch != UINT64_MAX && (failure == CHUNK_OK || ring.mismatch < failed_chunk)) {
    failure = CHUNK_MISMATCH;
    failed_chunk = ring.mismatch;
  }
  md5_process(&md5, reinterpret_cast<const unsigned char*>(chunks.list.data()),
              static_cast<unsigned long>(chunks.list.size()));
  unsigned char computed[DIGEST_BYTES];
  md5_done(&md5, computed);
  if (failure != CHUNK_OK || std::memcmp(header.digest, computed, DIGEST_BYTES) != 0) {
    if (talk)
      puts("Failed.");
    else
      fputs("Verifying archive integrity... Failed.\n", stderr);
    fflush(stdout);
    // The chunk that failed, when one did, says where.
    if (failure != CHUNK_OK) report_failure(failure, error_number, failed_chunk, chunks.chunk_size);
    return -1;
  }
  if (talk) puts("Succeed.");
  fflush(stdout);
  return 0;
}
