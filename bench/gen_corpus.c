/* Writes a benchmark corpus to standard output.
 *
 *   gen_corpus KIND LINES SEED
 *
 * KIND is one of
 *   words  lines of 1 to 25 words of 2 to 10 lowercase letters, one space apart
 *   short  lines of 1 to 8 letters (a-z, A-Z)
 *   long   lines of 1 to 20 KiB of letters and spaces
 *   keys   lines of exactly 7 letters (a-z, A-Z): 8 bytes a line, newline
 *          included, like identifiers or hashes
 *
 * The output depends only on KIND, LINES and SEED: the generator is a
 * xoshiro256** seeded through splitmix64, and ranges are drawn with a
 * multiply-shift, so the same arguments give the same bytes on every machine.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t state[4];

static uint64_t splitmix64(uint64_t* x) {
  uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static inline uint64_t next(void) {
  uint64_t result = rotl(state[1] * 5, 7) * 9;
  uint64_t t = state[1] << 17;
  state[2] ^= state[0];
  state[3] ^= state[1];
  state[1] ^= state[2];
  state[0] ^= state[3];
  state[2] ^= t;
  state[3] = rotl(state[3], 45);
  return result;
}

/* A number in [lo, hi], from the top 32 bits of one draw. */
static inline uint32_t uniform(uint32_t lo, uint32_t hi) {
  uint64_t span = (uint64_t)hi - lo + 1;
  return lo + (uint32_t)(((next() >> 32) * span) >> 32);
}

/* Output buffer, flushed when nearly full. Big enough for the longest line. */
#define BUF_SIZE (1 << 20)
static char buf[BUF_SIZE];
static size_t used;

static void flush(void) {
  if (used && fwrite(buf, 1, used, stdout) != used) {
    perror("gen_corpus: write");
    exit(1);
  }
  used = 0;
}

static inline void reserve(size_t n) {
  if (used + n > BUF_SIZE) flush();
}

/* Appends n symbols drawn from alphabet (of size k), eight per 64-bit draw. */
static void put_symbols(const char* alphabet, uint32_t k, uint32_t n) {
  while (n) {
    uint64_t r = next();
    int take = n < 8 ? (int)n : 8;
    for (int i = 0; i < take; i++) {
      buf[used++] = alphabet[((r & 0xff) * k) >> 8];
      r >>= 8;
    }
    n -= (uint32_t)take;
  }
}

static const char lower[] = "abcdefghijklmnopqrstuvwxyz";
static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
/* Letters with about one space in six, like running text. */
static const char text[] = "abcdefghijklmnopqrstuvwxyz     ";

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: gen_corpus words|short|long|keys LINES SEED\n");
    return 2;
  }
  const char* kind = argv[1];
  unsigned long long lines = strtoull(argv[2], NULL, 10);
  uint64_t seed = strtoull(argv[3], NULL, 10);
  for (int i = 0; i < 4; i++) state[i] = splitmix64(&seed);

  if (strcmp(kind, "words") == 0) {
    for (unsigned long long l = 0; l < lines; l++) {
      uint32_t words = uniform(1, 25);
      reserve(words * 11 + 1);
      for (uint32_t w = 0; w < words; w++) {
        if (w) buf[used++] = ' ';
        put_symbols(lower, 26, uniform(2, 10));
      }
      buf[used++] = '\n';
    }
  } else if (strcmp(kind, "short") == 0) {
    for (unsigned long long l = 0; l < lines; l++) {
      reserve(9);
      put_symbols(letters, 52, uniform(1, 8));
      buf[used++] = '\n';
    }
  } else if (strcmp(kind, "keys") == 0) {
    for (unsigned long long l = 0; l < lines; l++) {
      reserve(8);
      put_symbols(letters, 52, 7);
      buf[used++] = '\n';
    }
  } else if (strcmp(kind, "long") == 0) {
    for (unsigned long long l = 0; l < lines; l++) {
      uint32_t len = uniform(1024, 20 * 1024);
      reserve(len + 1);
      put_symbols(text, sizeof text - 1, len);
      buf[used++] = '\n';
    }
  } else {
    fprintf(stderr, "gen_corpus: unknown kind '%s'\n", kind);
    return 2;
  }
  flush();
  if (fflush(stdout) != 0) {
    perror("gen_corpus: write");
    return 1;
  }
  return 0;
}
