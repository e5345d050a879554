// The resource stream beside the live log: its restart resume (leftover copies and partial
// archives of its own names only, a damaged live log set aside under its own name) and the
// cgroup cap's setting in a stored configuration written before the setting existed.
#include <Eet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/korvantis_util.h"
#include "daemon/korvantis_config.h"
#include "log/korvantis_log.h"
#include "test_support.h"

namespace {

// The tests drive k's own resource stream through the log_stream_* calls, and the fixture keeps
// the setup and teardown of Daemon_Record_Test around it.
class Resource_Resume : public kvtest::Daemon_Record_Test {
 protected:
   Log_Stream &stream = k.resources;
   void SetUp() override
   {
      kvtest::Daemon_Record_Test::SetUp();
      // The name goes into every path of the stream, such as korvantis.resources.log and
      // HH.resources, so it is set before a test opens or resumes the stream. The hour marks it as
      // having no live log yet.
      stream.name = "resources";
      stream.format = &korvantis_resource_format;
      stream.hour = KORVANTIS_LOG_CLOSED;
   }
   void TearDown() override
   {
      // A test stopped by a failed ASSERT can leave a compression running or the stream open. The
      // thread is joined first, then the stream is closed if it still has a buffer, both while k
      // is still set up.
      log_stream_rotate_join(&stream);
      if (stream.buffer) log_stream_close(&k, &stream);
      kvtest::Daemon_Record_Test::TearDown();
   }
};

// Each stream compresses the copies of its own names: the main stream's resume leaves
// "07.resources" alone, the resource stream's takes it, checksums it like any archive and
// removes its half-made archive and checksum file.
TEST_F(Resource_Resume, LeftoverCopiesOfItsOwnNames)
{
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   korvantis_log_close(&k);
   // The live log is emptied so that the main stream's resume has no frames to archive from it,
   // and what appears later comes from the leftovers below.
   ASSERT_TRUE(kvtest::write_file(kvtest::live_log(), ""));
   std::string dir = kvtest::log_dir();
   std::string copy(5000, 'r');
   ASSERT_TRUE(kvtest::write_file(dir + "/07.resources", copy));
   // Names carry either an hour or an hour and minute, here 21-05, before the stream's name.
   ASSERT_TRUE(kvtest::write_file(dir + "/21-05.resources.lz4.tmp", "half"));
   ASSERT_TRUE(kvtest::write_file(dir + "/21-05.resources.lz4.sum.tmp", "half"));
   ASSERT_TRUE(kvtest::write_file(dir + "/08", "main"));
   // Near misses that must survive: another stream's name, an hour beyond 23, and a prefix that is
   // no number.
   for (const char *other : {"/07.other", "/24.resources", "/x.resources"})
      ASSERT_TRUE(kvtest::write_file(dir + other, "keep"));

   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   // Compression runs in a thread, so the files can only be checked once it is joined. The
   // surviving resource files then show that their later removal is the second resume's work.
   korvantis_log_rotate_join(&k);
   EXPECT_TRUE(kvtest::file_exists(dir + "/07.resources"));
   EXPECT_TRUE(kvtest::file_exists(dir + "/21-05.resources.lz4.tmp"));
   EXPECT_TRUE(kvtest::file_exists(dir + "/21-05.resources.lz4.sum.tmp"));
   EXPECT_TRUE(kvtest::file_exists(dir + "/08.lz4"));

   EXPECT_EQ(log_stream_resume(&k, &stream), nullptr);
   log_stream_rotate_join(&stream);
   int32_t size = 0;
   char *out = korvantis_log_decompress((dir + "/07.resources.lz4").c_str(), &size);
   ASSERT_NE(out, nullptr);
   // Compared inside EXPECT_TRUE so that a failure does not print 5000 bytes twice.
   EXPECT_TRUE(std::string(out, size_t(size)) == copy);
   free(out);
   EXPECT_TRUE(kvtest::file_exists(dir + "/07.resources.lz4.size"));
   EXPECT_TRUE(kvtest::file_exists(dir + "/07.resources.lz4.sum"));
   EXPECT_FALSE(kvtest::file_exists(dir + "/07.resources"));
   EXPECT_FALSE(kvtest::file_exists(dir + "/21-05.resources.lz4.tmp"));
   EXPECT_FALSE(kvtest::file_exists(dir + "/21-05.resources.lz4.sum.tmp"));
   for (const char *other : {"/07.other", "/24.resources", "/x.resources"}) {
      EXPECT_EQ(kvtest::read_file(dir + other), "keep") << other;
      EXPECT_FALSE(kvtest::file_exists(dir + other + ".lz4")) << other;
   }
}

// A resource live log of an earlier hour becomes that hour's HH.resources archive; one
// damaged before its end is set aside as korvantis.resources.log.damaged-...
TEST_F(Resource_Resume, EarlierHourArchivedAndDamageSetAsideUnderItsName)
{
   time_t earlier = time(nullptr) - 7200;
   ASSERT_NE(log_stream_open(&k, &stream), nullptr);
   // The header takes its stamp from poll_time, which puts the log in an earlier hour: a run at
   // 10:05 stamps 08:05 and expects 08.resources.lz4.
   k.poll_time = uint32_t(earlier);
   log_stream_header(&k, &stream, EVENT_BROADCAST, Message_Header{0, 0, 0});
   log_stream_crush(&stream);
   log_stream_close(&k, &stream);
   std::string live = korvantis_live_log_path("resources");
   // Read before the resume, which takes the live log away; the same bytes serve for the damaged
   // log below.
   std::string sound = kvtest::read_file(live);
   EXPECT_EQ(log_stream_resume(&k, &stream), nullptr);
   log_stream_rotate_join(&stream);
   std::string hour = kvtest::two_digits(kvtest::local_time(earlier).tm_hour);
   std::string dir = kvtest::log_dir();
   EXPECT_TRUE(kvtest::file_exists(dir + "/" + hour + ".resources.lz4"));
   EXPECT_TRUE(kvtest::file_exists(dir + "/" + hour + ".resources.lz4.size"));
   EXPECT_FALSE(kvtest::file_exists(live));

   // A sound frame behind garbage: damaged before its tail.
   ASSERT_TRUE(kvtest::write_file(live, std::string(40, char(0xab)) + sound));
   testing::internal::CaptureStderr();
   log_stream_resume(&k, &stream);
   std::string said = testing::internal::GetCapturedStderr();
   bool aside = false;
   // The name goes on after "damaged-", so only its start is compared; rfind from position 0
   // matches nowhere else.
   for (const auto &entry : std::filesystem::directory_iterator(dir))
      aside |= entry.path().filename().string().rfind("korvantis.resources.log.damaged-", 0) == 0;
   EXPECT_TRUE(aside) << said;
   EXPECT_NE(said.find("korvantis.resources.log.damaged-"), std::string::npos) << said;
}

struct Config_Env : testing::Test {
   void SetUp() override
   {
      // A fatal failure here skips the test body, so nothing is loaded or saved without the
      // initialised configuration.
      ASSERT_TRUE(korvantis_config_init());
   }
   void TearDown() override
   {
      korvantis_config_shutdown();
   }
};

// The record as it was stored before the cap existed, under the same version.
struct Stored_Before {
   int32_t version;
   struct {
      uint8_t rotate_every_minute;
      uint8_t rotate_every_hour;
      uint8_t save_history;
   } log;
   int32_t interval;
};

TEST_F(Config_Env, CgroupCapIsAbsentFromOlderRecordsAndKeptOnceSaved)
{
   Korvantis_Config *config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->cgroup_cap, 0u);
   free(config);

   Eet_Data_Descriptor_Class eddc;
   EET_EINA_FILE_DATA_DESCRIPTOR_CLASS_SET(&eddc, Stored_Before);
   // Replaces the name the macro took from Stored_Before. Eet checks the stored class name when
   // decoding, so it has to be the one the daemon's descriptor uses.
   eddc.name = "Korvantis_Config";
   Eet_Data_Descriptor *edd = eet_data_descriptor_file_new(&eddc);
   ASSERT_NE(edd, nullptr);
   // Eet matches fields by these strings, not by offset or order, so this smaller struct can be
   // read back as a Korvantis_Config.
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Stored_Before, "version", version, EET_T_INT);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Stored_Before, "log.save_history", log.save_history,
                                 EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Stored_Before, "log.rotate_every_hour", log.rotate_every_hour,
                                 EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Stored_Before, "log.rotate_every_minute",
                                 log.rotate_every_minute, EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Stored_Before, "interval", interval, EET_T_INT);
   // Hourly rotation and history on, minute rotation off, interval 3. The current version keeps
   // the load from seeing a version change.
   Stored_Before before = {KORVANTIS_CONFIG_VERSION, {0, 1, 1}, 3};
   Eet_File *ef = eet_open(kvtest::config_path().c_str(), EET_FILE_MODE_WRITE);
   ASSERT_NE(ef, nullptr);
   ASSERT_TRUE(eet_data_write(ef, edd, "config", &before, EINA_TRUE));
   // Closing flushes the record to disk, which the load below depends on.
   eet_close(ef);
   eet_data_descriptor_free(edd);
   std::filesystem::create_directories(kvtest::log_dir());
   // A marker archive that has to outlast both loads and the save.
   ASSERT_TRUE(kvtest::write_file(kvtest::log_dir() + "/13.lz4", "archive"));

   config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->version, KORVANTIS_CONFIG_VERSION);
   EXPECT_EQ(config->interval, 3);
   // The stored record has no such field, so the load has to supply the 0 itself.
   EXPECT_EQ(config->cgroup_cap, 0u) << "0: the default cap";
   config->cgroup_cap = 64;
   EXPECT_TRUE(korvantis_config_save(config));
   // The record is freed and loaded anew, so the 64 checked next comes from the file and not from
   // memory.
   free(config);
   config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->cgroup_cap, 64u);
   free(config);
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/13.lz4")) << "no version change";
}

}  // namespace
