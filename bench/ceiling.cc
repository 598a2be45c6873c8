// ceiling: the four writes of one recording, done by plain clients in a tight
// loop with no HTTP in front, to show what the stores themselves allow.
//
//   ceiling run THREADS SECONDS WARMUP_SECONDS PREFIX [library|direct] [always|when-needed]
//       each thread records PREFIX-T-N for N = 0, 1, ... until the time is up:
//       MySQL prepared INSERT + COMMIT on ONE shared connection behind a mutex
//       (as the service does; "when-needed" sends the COMMIT only when the
//       INSERT's answer does not report the row committed, i.e. the server
//       status has autocommit clear or a transaction open, as the service
//       decides it; "always", the default, sends it every time), a document insert into test.unicorns, the
//       staging file NAME.txt in the working directory, S3 PutObject of that
//       file, DynamoDB PutItem. Prints one JSON object: names/s, CPU time
//       per name and each step's latency percentiles, counted after the
//       warm-up. "library" (the default) makes the two cloud calls through
//       the project's cloud client (signing + keep-alive curl transport);
//       "direct" bypasses it: one libcurl easy handle per thread and
//       endpoint, signed by the minimal SigV4 signer below (OpenSSL EVP), the
//       object's body taken from the bytes just written (never read back) and
//       sent with its Content-MD5, as the service sends it, so both put the
//       same work on the stores and a cost inside the cloud library shows as
//       the difference between the two.
//   ceiling connect REPEAT
//       opens and closes a MySQL connection REPEAT times; prints the times.
//
// Reads config.json from the working directory and the AWS settings from the
// environment, like the service. The MySQL and document-store clients are
// written here from the C drivers directly; S3 and DynamoDB go through the
// project's cloud client, or (direct) through plain libcurl.

#include <curl/curl.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <mysql.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/config.h"
#include "cloud/dynamodb_client.h"
#include "cloud/s3_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

struct mysql_closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using mysql_ptr = std::unique_ptr<MYSQL, mysql_closer>;
struct stmt_closer {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using stmt_ptr = std::unique_ptr<MYSQL_STMT, stmt_closer>;
struct pool_destroy {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
using pool_ptr = std::unique_ptr<mongoc_client_pool_t, pool_destroy>;
struct uri_destroy {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using uri_ptr = std::unique_ptr<mongoc_uri_t, uri_destroy>;
struct collection_destroy {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using collection_ptr = std::unique_ptr<mongoc_collection_t, collection_destroy>;

struct Config {
  std::string mysql_host, mysql_user, mysql_password, mysql_database, docdb_uri, bucket, table;
};

Config load_config() {
  std::ifstream in("config.json");
  std::stringstream text;
  text << in.rdbuf();
  const json::object doc = json::parse(text.str()).as_object();
  auto get = [&](const char* section, const char* key) {
    return std::string(doc.at(section).as_object().at(key).as_string());
  };
  return Config{get("mysql", "host"), get("mysql", "user"), get("mysql", "password"), get("mysql", "database"),
                get("docdb", "uri"),  get("s3", "bucket"),  get("dynamodb", "table")};
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "ceiling: %s\n", text.c_str());
  std::exit(1);
}

mysql_ptr mysql_connect(const Config& c) {
  mysql_ptr m(mysql_init(nullptr));
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), c.mysql_host.c_str(), c.mysql_user.c_str(), c.mysql_password.c_str(),
                          c.mysql_database.c_str(), 3306, nullptr, 0))
    die(std::string("mysql connect: ") + mysql_error(m.get()));
  mysql_autocommit(m.get(), 1);
  return m;
}

// The one connection every thread shares, with its statement prepared once.
class SharedMysql {
 public:
  SharedMysql(const Config& c, bool commit_always)
      : commit_always_(commit_always), conn_(mysql_connect(c)), stmt_(mysql_stmt_init(conn_.get())) {
    static constexpr std::string_view SQL = "INSERT INTO unicorns (name) VALUES (?)";
    if (mysql_stmt_prepare(stmt_.get(), SQL.data(), SQL.size())) die(mysql_stmt_error(stmt_.get()));
  }

  bool insert(const std::string& name, std::string& error) {
    std::lock_guard lock(mu_);
    MYSQL_BIND param;
    std::memset(&param, 0, sizeof param);
    unsigned long length = name.size();
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = const_cast<char*>(name.data());
    param.buffer_length = length;
    param.length = &length;
    if (mysql_stmt_bind_param(stmt_.get(), &param) || mysql_stmt_execute(stmt_.get())) {
      error = mysql_stmt_error(stmt_.get());
      return false;
    }
    if (!commit_always_) {
      unsigned status = 0;
      if (mariadb_get_infov(conn_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 &&
          (status & SERVER_STATUS_AUTOCOMMIT) != 0 && (status & SERVER_STATUS_IN_TRANS) == 0)
        return true;
    }
    if (mysql_commit(conn_.get())) {
      error = mysql_error(conn_.get());
      return false;
    }
    return true;
  }

 private:
  const bool commit_always_;
  std::mutex mu_;
  mysql_ptr conn_;
  stmt_ptr stmt_;
};

bool write_file(const std::string& path, const std::string& data, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error = std::strerror(errno), false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (!ok) error = std::strerror(errno);
  return ::close(fd) == 0 && ok;
}

enum Step { MYSQL_STEP, MONGO_STEP, FILE_STEP, S3_STEP, DYNAMODB_STEP, STEPS };
constexpr const char* STEP_NAMES[STEPS] = {"mysql", "mongodb", "staging_file", "s3", "dynamodb"};

struct ThreadResult {
  std::vector<float> us[STEPS];  // per-step latency, microseconds
  std::vector<float> total_us;
  long names = 0, failures = 0;
  std::string first_error;
};

// ---- direct cloud calls: plain libcurl and a minimal SigV4 signer

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Where the two services are, and who signs: from the same environment the
// service reads (AWS_ENDPOINT_URL_S3/_DYNAMODB, the static keys, the region).
struct DirectConfig {
  std::string s3_url, dynamodb_url, access_key, secret_key, region;
};

DirectConfig direct_config() {
  DirectConfig c{env_or("AWS_ENDPOINT_URL_S3", ""), env_or("AWS_ENDPOINT_URL_DYNAMODB", ""),
                 env_or("AWS_ACCESS_KEY_ID", ""), env_or("AWS_SECRET_ACCESS_KEY", ""),
                 env_or("AWS_REGION", "us-east-1")};
  if (c.s3_url.empty() || c.dynamodb_url.empty() || c.access_key.empty())
    die("direct: needs AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL_DYNAMODB and static keys in the environment");
  return c;
}

std::string authority_of(const std::string& url) {
  const auto start = url.find("://");
  const std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  return rest.substr(0, rest.find('/'));
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = DIGITS[p[i] >> 4];
    out[2 * i + 1] = DIGITS[p[i] & 15];
  }
  return out;
}

// The algorithms, fetched once (a one-shot HMAC()/EVP_Digest() looks them up
// by name under a process-wide lock every time).
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
};
const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// One thread's signer: its own digest context, its signing key per day.
class Signer {
 public:
  explicit Signer(const DirectConfig& c) : c_(c), md_(EVP_MD_CTX_new()), mac_(EVP_MAC_CTX_new(algorithms().hmac)) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(mac_, params);
  }
  ~Signer() {
    EVP_MAC_CTX_free(mac_);
    EVP_MD_CTX_free(md_);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string sha256_hex(std::string_view data) {
    unsigned char out[32];
    unsigned n = 0;
    EVP_DigestInit_ex(md_, algorithms().sha256, nullptr);
    EVP_DigestUpdate(md_, data.data(), data.size());
    EVP_DigestFinal_ex(md_, out, &n);
    return hex(out, n);
  }

  // The Content-MD5 value of a body: its MD5 digest in base64.
  std::string md5_base64(std::string_view data) {
    unsigned char digest[16], text[25];
    unsigned n = 0;
    EVP_DigestInit_ex(md_, algorithms().md5, nullptr);
    EVP_DigestUpdate(md_, data.data(), data.size());
    EVP_DigestFinal_ex(md_, digest, &n);
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(n));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  }

  // headers: lower-case "name:value" lines, sorted by name. Returns the
  // Authorization header's value.
  std::string authorization(std::string_view method, std::string_view path, const std::vector<std::string>& headers,
                            const std::string& payload_hash, const std::string& amz_date, const char* service) {
    const std::string day = amz_date.substr(0, 8);
    std::string canonical, signed_headers;
    canonical.reserve(512);
    canonical.append(method).append("\n").append(path).append("\n\n");
    for (const std::string& h : headers) {
      canonical.append(h).append("\n");
      if (!signed_headers.empty()) signed_headers.push_back(';');
      signed_headers.append(h, 0, h.find(':'));
    }
    canonical.append("\n").append(signed_headers).append("\n").append(payload_hash);
    const std::string scope = day + "/" + c_.region + "/" + service + "/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
    std::string& key = keys_[service];
    if (key_day_[service] != day) {
      key = hmac("AWS4" + c_.secret_key, day);
      key = hmac(key, c_.region);
      key = hmac(key, service);
      key = hmac(key, "aws4_request");
      key_day_[service] = day;
    }
    const std::string sig = hmac(key, to_sign);
    return "AWS4-HMAC-SHA256 Credential=" + c_.access_key + "/" + scope + ", SignedHeaders=" + signed_headers +
           ", Signature=" + hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  }

 private:
  // One HMAC context per thread, its digest set once: EVP_MAC_init with a
  // digest name would look the algorithm up again under OpenSSL's lock.
  std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[32];
    std::size_t n = 0;
    EVP_MAC_init(mac_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr);
    EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MAC_final(mac_, out, &n, sizeof out);
    return std::string(reinterpret_cast<char*>(out), n);
  }

  const DirectConfig& c_;
  EVP_MD_CTX* md_;
  EVP_MAC_CTX* mac_;
  std::map<std::string, std::string> keys_, key_day_;
};

std::string amz_date_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One thread's connection to one endpoint: an easy handle kept for the whole
// run, so its connection is reused.
class DirectHttp {
 public:
  DirectHttp() : easy_(curl_easy_init()) {}
  ~DirectHttp() { curl_easy_cleanup(easy_); }
  DirectHttp(const DirectHttp&) = delete;
  DirectHttp& operator=(const DirectHttp&) = delete;

  // Sends one request; true on a 200 answer, else error says why.
  bool send(const char* method, const std::string& url, const std::vector<std::string>& headers, std::string_view body,
            std::string& error) {
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Content-Type:");
    response_.clear();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response_);
    const CURLcode code = curl_easy_perform(easy_);
    curl_slist_free_all(list);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) return error = curl_easy_strerror(code), false;
    if (status != 200) return error = "HTTP " + std::to_string(status) + ": " + response_.substr(0, 200), false;
    return true;
  }

 private:
  CURL* easy_;
  std::string response_;
};

// The two cloud writes of one thread, made directly.
class DirectCloud {
 public:
  DirectCloud(const DirectConfig& c, const Config& config)
      : c_(c),
        config_(config),
        signer_(c),
        s3_host_(authority_of(c.s3_url)),
        dynamodb_host_(authority_of(c.dynamodb_url)) {}

  // PutObject of the bytes just written to the staging file, path style, with
  // the Content-MD5 the service sends (signed, as it signs it), so the store
  // checks the digest for both.
  bool put_object(const std::string& key, std::string_view body, std::string& error) {
    const std::string path = "/" + config_.bucket + "/" + key;  // the benchmark's names need no escaping
    const std::string date = amz_date_now();
    const std::string hash = signer_.sha256_hex(body);
    const std::string md5 = signer_.md5_base64(body);
    const std::vector<std::string> signed_lines = {"content-md5:" + md5, "host:" + s3_host_,
                                                   "x-amz-content-sha256:" + hash, "x-amz-date:" + date};
    const std::string auth = signer_.authorization("PUT", path, signed_lines, hash, date, "s3");
    return s3_.send(
        "PUT", c_.s3_url + path,
        {"Content-MD5: " + md5, "x-amz-content-sha256: " + hash, "x-amz-date: " + date, "Authorization: " + auth}, body,
        error);
  }

  bool put_item(const std::string& body, std::string& error) {
    const std::string date = amz_date_now();
    const std::string hash = signer_.sha256_hex(body);
    const std::vector<std::string> signed_lines = {"content-type:application/x-amz-json-1.0", "host:" + dynamodb_host_,
                                                   "x-amz-date:" + date, "x-amz-target:DynamoDB_20120810.PutItem"};
    const std::string auth = signer_.authorization("POST", "/", signed_lines, hash, date, "dynamodb");
    return dynamodb_.send("POST", c_.dynamodb_url + "/",
                          {"Content-Type: application/x-amz-json-1.0", "x-amz-date: " + date,
                           "X-Amz-Target: DynamoDB_20120810.PutItem", "Authorization: " + auth},
                          body, error);
  }

 private:
  const DirectConfig& c_;
  const Config& config_;
  Signer signer_;
  std::string s3_host_, dynamodb_host_;
  DirectHttp s3_, dynamodb_;
};

struct Shared {
  Config config;
  SharedMysql* mysql;
  mongoc_client_pool_t* pool;
  const unicorn::cloud::S3Client* s3;
  const unicorn::cloud::DynamoDbClient* dynamodb;
  const DirectConfig* direct;  // null: through the cloud library
  Clock::time_point warm_end, end;
  std::string prefix;
};

std::string put_item_body(const std::string& table, const std::string& name) {
  json::object body;
  body["TableName"] = table;
  body["Item"] = json::object{{"name", json::object{{"S", name}}}};
  return json::serialize(body);
}

void worker(const Shared& s, int tid, ThreadResult& r) {
  mongoc_client_t* client = mongoc_client_pool_pop(s.pool);
  collection_ptr collection(mongoc_client_get_collection(client, "test", "unicorns"));
  std::unique_ptr<DirectCloud> direct;
  if (s.direct) direct = std::make_unique<DirectCloud>(*s.direct, s.config);
  for (long i = 0;; ++i) {
    const Clock::time_point start = Clock::now();
    if (start >= s.end) break;
    const bool measured = start >= s.warm_end;
    const std::string name = s.prefix + "-" + std::to_string(tid) + "-" + std::to_string(i);
    const std::string file = name + ".txt";
    std::string error;
    bool ok = true;
    Clock::time_point t0 = start;
    auto lap = [&](Step step, bool step_ok) {
      const Clock::time_point t1 = Clock::now();
      if (measured) r.us[step].push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
      t0 = t1;
      if (!step_ok) {
        ok = false;
        if (r.first_error.empty()) r.first_error = std::string(STEP_NAMES[step]) + ": " + error;
      }
    };
    lap(MYSQL_STEP, s.mysql->insert(name, error));
    {
      bson_t doc = BSON_INITIALIZER;
      bson_append_utf8(&doc, "name", 4, name.data(), static_cast<int>(name.size()));
      bson_error_t e;
      const bool step_ok = mongoc_collection_insert_one(collection.get(), &doc, nullptr, nullptr, &e);
      if (!step_ok) error = e.message;
      bson_destroy(&doc);
      lap(MONGO_STEP, step_ok);
    }
    lap(FILE_STEP, write_file(file, name, error));
    if (direct) {
      lap(S3_STEP, direct->put_object(file, name, error));
      lap(DYNAMODB_STEP, direct->put_item(put_item_body(s.config.table, name), error));
    } else {
      {
        auto put = s.s3->put_object(s.config.bucket, file, name);
        if (!put) error = put.error();
        lap(S3_STEP, static_cast<bool>(put));
      }
      {
        auto out = s.dynamodb->call("PutItem", put_item_body(s.config.table, name));
        if (!out) error = out.error();
        lap(DYNAMODB_STEP, out.ok());
      }
    }
    if (measured) {
      r.total_us.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
      ++r.names;
      if (!ok) ++r.failures;
    }
  }
  collection.reset();
  mongoc_client_pool_push(s.pool, client);
}

// Context switches (voluntary + involuntary) of the whole process so far.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// User + system time of the whole process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int run(int threads, double seconds, double warmup, const std::string& prefix, bool direct_cloud, bool commit_always) {
  Shared s;
  s.config = load_config();
  SharedMysql mysql(s.config, commit_always);
  s.mysql = &mysql;
  bson_error_t error;
  uri_ptr uri(mongoc_uri_new_with_error(s.config.docdb_uri.c_str(), &error));
  if (!uri) die(std::string("docdb uri: ") + error.message);
  pool_ptr pool(mongoc_client_pool_new(uri.get()));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  s.pool = pool.get();
  const unicorn::cloud::TransportConfig transport{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 1};
  const unicorn::cloud::StandardConfig cloud_config = unicorn::cloud::resolve_standard_config();
  const unicorn::cloud::S3Client s3(cloud_config, transport);
  const unicorn::cloud::DynamoDbClient dynamodb(cloud_config, transport);
  s.s3 = &s3;
  s.dynamodb = &dynamodb;
  const DirectConfig direct = direct_cloud ? direct_config() : DirectConfig{};
  s.direct = direct_cloud ? &direct : nullptr;
  s.prefix = prefix;
  const Clock::time_point begin = Clock::now();
  s.warm_end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  s.end = s.warm_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool_threads;
  for (int t = 0; t < threads; ++t)
    pool_threads.emplace_back(worker, std::cref(s), t, std::ref(results[static_cast<std::size_t>(t)]));
  std::this_thread::sleep_until(s.warm_end);
  const double cpu_start = cpu_seconds();
  const long switches_start = context_switches();
  for (auto& t : pool_threads) t.join();
  const long switches = context_switches() - switches_start;
  const double elapsed = std::chrono::duration<double>(Clock::now() - s.warm_end).count();
  const double cpu = cpu_seconds() - cpu_start;

  ThreadResult all;
  for (ThreadResult& r : results) {
    all.names += r.names;
    all.failures += r.failures;
    if (all.first_error.empty()) all.first_error = r.first_error;
    for (int i = 0; i < STEPS; ++i) all.us[i].insert(all.us[i].end(), r.us[i].begin(), r.us[i].end());
    all.total_us.insert(all.total_us.end(), r.total_us.begin(), r.total_us.end());
  }
  json::object out;
  out["threads"] = threads;
  out["cloud"] = direct_cloud ? "direct" : "library";
  out["commit"] = commit_always ? "always" : "when-needed";
  out["names"] = all.names;
  out["failures"] = all.failures;
  out["seconds"] = elapsed;
  out["names_per_s"] = static_cast<double>(all.names) / elapsed;
  out["cpu_us_per_name"] = cpu / static_cast<double>(std::max(1L, all.names)) * 1e6;
  out["switches_per_name"] = static_cast<double>(switches) / static_cast<double>(std::max(1L, all.names));
  if (!all.first_error.empty()) out["first_error"] = all.first_error;
  json::object steps;
  for (int i = 0; i < STEPS; ++i)
    steps[STEP_NAMES[i]] = json::object{{"p50_ms", percentile(all.us[i], 50) / 1000},
                                        {"p99_ms", percentile(all.us[i], 99) / 1000}};
  steps["all_four"] = json::object{{"p50_ms", percentile(all.total_us, 50) / 1000},
                                   {"p99_ms", percentile(all.total_us, 99) / 1000}};
  out["steps"] = std::move(steps);
  std::cout << json::serialize(out) << std::endl;
  return 0;
}

int connect_times(int repeat) {
  const Config config = load_config();
  std::vector<float> ms;
  for (int i = 0; i < repeat; ++i) {
    const Clock::time_point t0 = Clock::now();
    mysql_ptr m = mysql_connect(config);
    ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
  }
  json::array all(ms.begin(), ms.end());
  json::object out;
  out["connect_ms"] = all;
  out["median_ms"] = percentile(ms, 50);
  std::cout << json::serialize(out) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mysql_library_init(0, nullptr, nullptr);
  mongoc_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string cloud_mode = argc >= 7 ? argv[6] : "library";
  const std::string commit_mode = argc >= 8 ? argv[7] : "always";
  if (mode == "run" && argc >= 6 && argc <= 8 && (cloud_mode == "library" || cloud_mode == "direct") &&
      (commit_mode == "always" || commit_mode == "when-needed"))
    return run(std::stoi(argv[2]), std::stod(argv[3]), std::stod(argv[4]), argv[5], cloud_mode == "direct",
               commit_mode == "always");
  if (mode == "connect" && argc == 3) return connect_times(std::stoi(argv[2]));
  std::fprintf(
      stderr,
      "usage: ceiling run THREADS SECONDS WARMUP_SECONDS PREFIX [library|direct] [always|when-needed] | ceiling "
      "connect REPEAT\n");
  return 2;
}
