// fwpack: makes and inspects firmware packages.
//
//   fwpack sign --key KEY --image IMAGE -o PACKAGE [--sig-size N]
//   fwpack inspect PACKAGE [--cert CERT] [--expect-size N] [--expect-image-size L]
//                  [--expect-sig-size S] [--expect-revision REV]
//   fwpack image --revision REV [--tweak N] [--size N] -o IMAGE
//   fwpack firmware --key KEY --revision REV -o PACKAGE [--size N] [--image-out IMAGE] [--max-tries N]
//
// Exit status: 0 success (inspect: well-formed and the signature verifies), 1 the signature does
// not verify or has not the required form, 2 a malformed or unreadable input, 64 a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tools/pack.h"
#include "verifier/package_format.h"
#include "verifier/trust_anchors.h"

namespace {

// kBadSignature also covers a signature of the wrong length in sign, and a search in firmware that
// ran out of tweaks. kBadInput also covers an unusable key or certificate, a failed write and an
// --expect check that does not hold.
enum Exit { kOk = 0, kBadSignature = 1, kBadInput = 2, kUsage = 64 };

const char kUsageText[] =
    "usage:\n"
    "  fwpack sign --key KEY --image IMAGE -o PACKAGE [--sig-size N]\n"
    "      sign IMAGE with the EC private key KEY (deterministic ECDSA P-256, SHA-256) and write\n"
    "      the package; with --sig-size, fail unless the DER signature is N bytes long\n"
    "  fwpack inspect PACKAGE [--cert CERT] [--expect-size N] [--expect-image-size L]\n"
    "                 [--expect-sig-size S] [--expect-revision REV]\n"
    "      print the package's fields and check its signature with the key of CERT (default:\n"
    "      the verifier's built-in signer certificate); fail unless the file is N bytes, the\n"
    "      image L bytes and the signature S bytes long, and the image starts with \"KX28T-FW\"\n"
    "      and the revision REV, where given\n"
    "  fwpack image --revision REV [--tweak N] [--size N] -o IMAGE\n"
    "      write a generated firmware image (header \"KX28T-FW\", revision, tweak, filler)\n"
    "  fwpack firmware --key KEY --revision REV -o PACKAGE [--size N] [--image-out IMAGE]\n"
    "                  [--max-tries N]\n"
    "      generate the image with tweak 0, 1, ... until its signature has the shipped form\n"
    "      (71 bytes: r of 32 and s of 33 content bytes), and write that package\n";

// Keys keep their dashes, as in "--key" or "-o". A repeated option overwrites the earlier value,
// so the last one on the command line counts.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

// Options all take one value; "-o" is the output.
bool parse_args(int argc, char **argv, int first, Args *args)
{
  // The argument after an option is taken as its value whatever it looks like: "--tweak -o" stores
  // "-o" as the tweak, which take_number later refuses. A lone "-" is positional because of the
  // size test.
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fwpack: %s needs a value\n", a.c_str());
        return false;
      }
      args->options[a] = argv[++i];
    } else {
      args->positional.push_back(a);
    }
  }
  return true;
}

// An absent option succeeds and leaves *value alone, so callers put the default there first. In
// cmd_sign and cmd_inspect a 0 stands for "not given", which makes an explicit 0 mean the same.
bool take_number(const Args &args, const std::string &name, unsigned long long max,
                 unsigned long long *value)
{
  auto it = args.options.find(name);
  if (it == args.options.end())
    return true;
  char *end = nullptr;
  // strtoull reports overflow through errno and never clears it, so an old error would otherwise
  // reject a good number.
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
  unsigned long long v = std::strtoull(it->second.c_str(), &end, 0);
  // An empty value needs its own test: strtoull returns 0 and leaves end on the terminator, just
  // as after a complete number. Text such as "12k" stops at the k and fails on *end.
  if (it->second.empty() || *end != '\0' || errno != 0 || v > max) {
    std::fprintf(stderr, "fwpack: %s: not a number up to %llu: %s\n", name.c_str(), max,
                 it->second.c_str());
    return false;
  }
  *value = v;
  return true;
}

// Must pass before a command uses its arguments: cmd_inspect indexes positional[0] on the strength
// of the exact count tested here. Options are checked in the map's sorted order, so of several
// unknown ones the first by name is reported.
bool only_options(const Args &args, std::initializer_list<const char *> allowed,
                  std::size_t positional)
{
  for (const auto &[name, value] : args.options) {
    bool known = false;
    for (const char *a : allowed)
      known = known || name == a;
    if (!known) {
      std::fprintf(stderr, "fwpack: unknown option %s\n", name.c_str());
      return false;
    }
  }
  if (args.positional.size() != positional) {
    std::fprintf(stderr, "fwpack: expected %zu file argument(s)\n", positional);
    return false;
  }
  return true;
}

// Tests presence, not content: an option given an empty value passes. The commands rely on it when
// they call options.at() on these names.
bool require(const Args &args, std::initializer_list<const char *> names)
{
  for (const char *n : names) {
    if (!args.options.count(n)) {
      std::fprintf(stderr, "fwpack: %s is required\n", n);
      return false;
    }
  }
  return true;
}

int cmd_sign(const Args &args)
{
  unsigned long long sig_size = 0;
  if (!only_options(args, {"--key", "--image", "-o", "--sig-size"}, 0) ||
      !require(args, {"--key", "--image", "-o"}) ||
      !take_number(args, "--sig-size", PKG_SIG_MAX, &sig_size))
    return kUsage;
  std::string error;
  pack::Key key;
  if (!key.load_private(args.options.at("--key"), &error)) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  std::optional<pack::Bytes> image = pack::read_file(args.options.at("--image"), &error);
  if (!image) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  // The length goes into a 32-bit field, so a longer image would be recorded with a cut-off size,
  // and parse_package rejects a length of 0.
  if (image->empty() || image->size() > 0xFFFFFFFFull) {
    std::fprintf(stderr, "fwpack: %s: an image must hold 1 to 4,294,967,295 bytes\n",
                 args.options.at("--image").c_str());
    return kBadInput;
  }
  std::optional<pack::Bytes> sig = pack::sign_digest(key.ecdsa(), pack::sha256(*image), &error);
  if (!sig) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  // Tested before the write, so a signature of the wrong length leaves no new package and an
  // existing output file as it was.
  if (sig_size != 0 && sig->size() != sig_size) {
    std::fprintf(stderr, "fwpack: the signature is %zu bytes, not %llu\n", sig->size(), sig_size);
    return kBadSignature;
  }
  if (!pack::write_file(args.options.at("-o"), pack::make_package(*image, *sig), &error)) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  return kOk;
}

// Works in stages, and the first failure decides the exit status: usage, reading, parsing, the
// --expect checks, loading the key, and last the signature. The fields are printed before the
// expectations are tested, so a mismatch still shows what the file holds.
int cmd_inspect(const Args &args)
{
  unsigned long long expect_size = 0, expect_image_size = 0, expect_sig_size = 0;
  if (!only_options(args,
                    {"--cert", "--expect-size", "--expect-image-size", "--expect-sig-size",
                     "--expect-revision"},
                    1) ||
      !take_number(args, "--expect-size", ~0ull, &expect_size) ||
      !take_number(args, "--expect-image-size", 0xFFFFFFFFull, &expect_image_size) ||
      !take_number(args, "--expect-sig-size", PKG_SIG_MAX, &expect_sig_size))
    return kUsage;
  std::string expect_revision;
  if (args.options.count("--expect-revision")) {
    expect_revision = args.options.at("--expect-revision");
    if (expect_revision.size() != 4) {
      std::fprintf(stderr, "fwpack: --expect-revision takes 4 characters, not \"%s\"\n",
                   expect_revision.c_str());
      return kUsage;
    }
  }
  const std::string &path = args.positional[0];
  std::string error;
  std::optional<pack::Bytes> package = pack::read_file(path, &error);
  if (!package) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  std::printf("package       %s, %zu bytes\n", path.c_str(), package->size());
  // f.image and f.sig are views into *package, which has to stay alive and unmodified until the
  // signature check at the end.
  pack::Fields f = pack::parse_package(*package);
  if (!f.error.empty()) {
    std::fprintf(stderr, "fwpack: %s: malformed package: %s\n", path.c_str(), f.error.c_str());
    return kBadInput;
  }
  // Covers the image bytes alone; both length fields and the trailing bytes stay outside the
  // digest, as in cmd_sign.
  pack::Bytes digest = pack::sha256(f.image);
  std::printf("size_info     %u (0x%08X)\n", f.image_len, f.image_len);
  std::printf("image head    %s\n", pack::hex(f.image.first(std::min<std::size_t>(16, f.image.size()))).c_str());
  std::printf("image sha256  %s\n", pack::hex(digest).c_str());
  std::printf("sig_size_info %u\n", f.sig_len);
  std::printf("sig           %s\n", pack::hex(f.sig).c_str());
  if (std::optional<pack::DerShape> shape = pack::der_shape(f.sig))
    std::printf("sig form      SEQUENCE of INTEGER r (%zu bytes), INTEGER s (%zu bytes)\n",
                shape->r_len, shape->s_len);
  else
    std::printf("sig form      not a short-form SEQUENCE of two INTEGERs\n");
  std::printf("trailing      %zu bytes after the signature (not read by the verifier)\n", f.trailing);
  if (expect_size != 0 && package->size() != expect_size) {
    std::fprintf(stderr, "fwpack: %s: %zu bytes, expected %llu\n", path.c_str(), package->size(),
                 expect_size);
    return kBadInput;
  }
  if (expect_image_size != 0 && f.image_len != expect_image_size) {
    std::fprintf(stderr, "fwpack: %s: size_info %u, expected %llu\n", path.c_str(), f.image_len,
                 expect_image_size);
    return kBadInput;
  }
  if (expect_sig_size != 0 && f.sig_len != expect_sig_size) {
    std::fprintf(stderr, "fwpack: %s: sig_size_info %u, expected %llu\n", path.c_str(), f.sig_len,
                 expect_sig_size);
    return kBadInput;
  }
  if (!expect_revision.empty()) {
    // With revision "1.02" the header is "KX28T-FW1.02", 12 characters. The min keeps the range
    // inside a shorter image: 5 bytes give a head of 5, which cannot match.
    const std::string header = "KX28T-FW" + expect_revision;
    std::string head(f.image.begin(),
                     f.image.begin() + std::min<std::size_t>(header.size(), f.image.size()));
    if (head != header) {
      // Done after the comparison and for the message only: control and non-ASCII bytes become
      // dots. Where char is signed, bytes from 0x80 up are negative and fail the first test.
      for (char &c : head)
        c = (c >= 0x20 && c < 0x7F) ? c : '.';
      std::fprintf(stderr, "fwpack: %s: the image starts with \"%s\", expected \"%s\"\n",
                   path.c_str(), head.c_str(), header.c_str());
      return kBadInput;
    }
  }

  pack::Key key;
  bool loaded;
  std::string signer;
  if (args.options.count("--cert")) {
    signer = args.options.at("--cert");
    loaded = key.load_certificate(signer, &error);
  } else {
    signer = "built-in signer";
    loaded = key.load_certificate_text(clicert_pem, clicert_pem_len, &error);
  }
  if (!loaded) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  // key.ecdsa() is not null here, since both loaders succeed only with an EC key.
  bool valid = pack::verify_digest(key.ecdsa(), digest, f.sig);
  std::printf("signature     %s (%s: %s)\n", valid ? "verifies" : "DOES NOT VERIFY", signer.c_str(),
              key.subject().c_str());
  return valid ? kOk : kBadSignature;
}

// An image carries the header and its 4-character revision: both need room.
bool image_shape_ok(const Args &args, unsigned long long size)
{
  // Call after require(), since at() needs "--revision" to be there. The 16 bytes are the magic
  // (8), revision (4) and tweak (4) that make_firmware_image lays down; it would cut or zero-pad a
  // revision of another length.
  if (args.options.at("--revision").size() == 4 && size >= 16)
    return true;
  std::fprintf(stderr, "fwpack: the revision has 4 characters and an image at least 16 bytes\n");
  return false;
}

// The same revision, tweak and size give the same bytes, so the tweak that cmd_firmware reports
// can be used here to rebuild its image.
int cmd_image(const Args &args)
{
  unsigned long long tweak = 0, size = PKG_SHIPPED_IMAGE_LEN;
  if (!only_options(args, {"--revision", "--tweak", "--size", "-o"}, 0) ||
      !require(args, {"--revision", "-o"}) || !take_number(args, "--tweak", 0xFFFFFFFFull, &tweak) ||
      !take_number(args, "--size", 0xFFFFFFFFull, &size))
    return kUsage;
  if (!image_shape_ok(args, size))
    return kUsage;
  std::string error;
  pack::Bytes image = pack::make_firmware_image(args.options.at("--revision"),
                                                static_cast<std::uint32_t>(tweak), size);
  if (!pack::write_file(args.options.at("-o"), image, &error)) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  return kOk;
}

// Keeps the first tweak from 0 upward whose signature has the wanted form. Each tweak changes
// header bytes 12 to 15, hence the digest and the signature. About one signature in four fits,
// since r must have its top bit clear and s its top bit set, so 1000 tries are ample.
int cmd_firmware(const Args &args)
{
  unsigned long long size = PKG_SHIPPED_IMAGE_LEN, max_tries = 1000;
  if (!only_options(args, {"--key", "--revision", "-o", "--size", "--image-out", "--max-tries"}, 0) ||
      !require(args, {"--key", "--revision", "-o"}) ||
      !take_number(args, "--size", 0xFFFFFFFFull, &size) ||
      !take_number(args, "--max-tries", 0xFFFFFFFFull, &max_tries))
    return kUsage;
  if (!image_shape_ok(args, size))
    return kUsage;
  std::string error;
  pack::Key key;
  if (!key.load_private(args.options.at("--key"), &error)) {
    std::fprintf(stderr, "fwpack: %s\n", error.c_str());
    return kBadInput;
  }
  // With --max-tries 0 the loop does not run and the command ends with kBadSignature. The 32-bit
  // limit on max_tries keeps the cast below exact.
  for (unsigned long long tweak = 0; tweak < max_tries; ++tweak) {
    pack::Bytes image = pack::make_firmware_image(args.options.at("--revision"),
                                                  static_cast<std::uint32_t>(tweak), size);
    std::optional<pack::Bytes> sig = pack::sign_digest(key.ecdsa(), pack::sha256(image), &error);
    if (!sig) {
      std::fprintf(stderr, "fwpack: %s\n", error.c_str());
      return kBadInput;
    }
    std::optional<pack::DerShape> shape = pack::der_shape(*sig);
    // The length alone is not enough: r of 33 and s of 32 bytes also add up to 2 + 2 + 33 + 2 + 32
    // = 71.
    if (sig->size() != PKG_SHIPPED_SIG_LEN || !shape || shape->r_len != 32 || shape->s_len != 33)
      continue;
    if (args.options.count("--image-out") &&
        !pack::write_file(args.options.at("--image-out"), image, &error)) {
      std::fprintf(stderr, "fwpack: %s\n", error.c_str());
      return kBadInput;
    }
    if (!pack::write_file(args.options.at("-o"), pack::make_package(image, *sig), &error)) {
      std::fprintf(stderr, "fwpack: %s\n", error.c_str());
      return kBadInput;
    }
    std::printf("tweak %llu (0x%08llX): signature of %zu bytes\n", tweak, tweak, sig->size());
    return kOk;
  }
  std::fprintf(stderr, "fwpack: no tweak below %llu gives a %u-byte signature (r 32, s 33)\n",
               max_tries, static_cast<unsigned>(PKG_SHIPPED_SIG_LEN));
  return kBadSignature;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  std::string command = argv[1];
  Args args;
  if (!parse_args(argc, argv, 2, &args))
    return kUsage;
  if (command == "sign")
    return cmd_sign(args);
  if (command == "inspect")
    return cmd_inspect(args);
  if (command == "image")
    return cmd_image(args);
  if (command == "firmware")
    return cmd_firmware(args);
  // "--help" and "-h" get here because argv[1] is taken as the command without going through
  // parse_args. Help that was asked for goes to stdout with status 0; usage errors go to stderr.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  std::fprintf(stderr, "fwpack: unknown command %s\n%s", command.c_str(), kUsageText);
  return kUsage;
}
