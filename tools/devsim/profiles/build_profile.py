#!/usr/bin/env python3
"""Builds a devsim profile: a folder laid out as an Android phone's root.

The output is deterministic apart from the host binaries it copies (toybox,
mksh, their libraries, qemu-user) and the APK signatures (ECDSA signing is
randomised). It is built once into the build folder and copied by every run.

Usage: build_profile.py --name pixel --out DIR --stamp FILE
"""

import argparse
import concurrent.futures
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import tarfile
import zlib
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_TIME = 1734430532  # 2024-12-17 10:15:32 UTC, the profile's "now"

# Toybox applets the phone has on its PATH (Android's toybox set, as far as
# Debian's toybox provides it).
APPLETS = """
acpi base64 basename blockdev cat chattr chcon chgrp chmod chown chroot cksum clear cmp comm cp
cpio cut date df diff dirname dmesg dos2unix du echo egrep env expand expr fallocate false fgrep
file find flock fmt free fsync getconf grep groups gunzip gzip head hostname hwclock id ifconfig
inotifyd insmod install ionice iorenice kill killall ln load_policy log logname losetup ls lsattr
lsmod lsof lspci lsusb md5sum microcom mkdir mkfifo mknod mkswap mktemp modinfo modprobe more
mountpoint mv nc netcat netstat nice nl nohup nproc nsenter od paste patch pgrep pidof pkill pmap
printenv printf pwd readlink realpath renice restorecon rm rmdir rmmod runcon sed sendevent seq
setenforce setprop setsid sha1sum sha224sum sha256sum sha384sum sha512sum sleep sort split start
stat stop strings stty swapoff swapon sync sysctl tac tail tar taskset tee test time timeout top
touch tr true truncate tty ulimit umount uname uniq unix2dos unlink unshare uptime usleep uudecode
uuencode uuidgen vmstat watch wc which whoami xargs xxd yes zcat
""".split()


def write(root, rel, data, mode=0o644):
    path = os.path.join(root, rel.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def mkdir(root, rel, mode=0o755):
    path = os.path.join(root, rel.lstrip("/"))
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    return path


def symlink(root, rel, target):
    path = os.path.join(root, rel.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def host_binaries(root):
    """The shell, toybox and what they need from the host, plus qemu-user."""
    shutil.copy2(shutil.which("mksh"), os.path.join(root, "system/bin/sh"))
    shutil.copy2(shutil.which("toybox"), os.path.join(root, "system/bin/toybox"))
    os.chmod(os.path.join(root, "system/bin/sh"), 0o755)
    os.chmod(os.path.join(root, "system/bin/toybox"), 0o755)
    libs = set()
    for exe in (shutil.which("mksh"), shutil.which("toybox")):
        out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
                libs.add(parts[2])
            elif parts and parts[0].startswith("/"):
                libs.add(parts[0])
    for lib in sorted(libs):
        real = os.path.realpath(lib)
        if "ld-linux" in os.path.basename(lib):
            dest = os.path.join(root, "lib64", os.path.basename(lib))
        else:
            dest = os.path.join(root, "lib/x86_64-linux-gnu", os.path.basename(lib))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(real, dest)
    for q in ("qemu-aarch64-static", "qemu-arm-static"):
        exe = shutil.which(q)
        if exe:
            shutil.copy2(exe, os.path.join(root, "lib/qemu", q))
    for applet in APPLETS:
        dest = os.path.join(root, "system/bin", applet)
        if not os.path.lexists(dest):
            os.symlink("toybox", dest)
    for script in sorted(os.listdir(os.path.join(HERE, "bin"))):
        dest = os.path.join(root, "system/bin", script)
        if os.path.lexists(dest):
            os.unlink(dest)
        shutil.copy2(os.path.join(HERE, "bin", script), dest)
        os.chmod(dest, 0o755)


PROPS = {
    "ro.product.name": "husky",
    "ro.product.model": "Pixel 8 Pro",
    "ro.product.device": "husky",
    "ro.product.brand": "google",
    "ro.product.manufacturer": "Google",
    "ro.product.cpu.abi": "arm64-v8a",
    "ro.product.cpu.abilist": "arm64-v8a,armeabi-v7a,armeabi",
    "ro.product.cpu.abilist32": "armeabi-v7a,armeabi",
    "ro.product.cpu.abilist64": "arm64-v8a",
    "ro.build.id": "AP4A.241205.013",
    "ro.build.version.release": "15",
    "ro.build.version.sdk": "35",
    "ro.build.version.security_patch": "2024-12-05",
    "ro.build.type": "user",
    "ro.build.tags": "release-keys",
    "ro.build.fingerprint": "google/husky/husky:15/AP4A.241205.013/12621605:user/release-keys",
    "ro.build.date.utc": "1732840000",
    "ro.serialno": "39081FDJH00A7K",
    "ro.boot.serialno": "39081FDJH00A7K",
    "ro.boot.verifiedbootstate": "green",
    "ro.boot.flash.locked": "1",
    "ro.crypto.state": "encrypted",
    "ro.crypto.type": "file",
    "ro.debuggable": "0",
    "ro.secure": "1",
    "ro.adb.secure": "1",
    "persist.sys.timezone": "Europe/Rome",
    "persist.sys.locale": "en-US",
    "sys.boot_completed": "1",
    "gsm.operator.alpha": "Example Mobile",
    "gsm.sim.state": "LOADED",
    "ro.hardware": "husky",
    "ro.soc.model": "Tensor G3",
    "init.svc.adbd": "running",
    "service.adb.root": "0",
}


def props(rng):
    p = dict(PROPS)
    for i in range(420):
        p["persist.vendor.radio.cfg%03d" % i] = str(rng.randint(0, 9999))
    for svc in ("adbd", "servicemanager", "surfaceflinger", "zygote", "zygote_secondary",
                "netd", "vold", "logd", "lmkd", "installd", "keystore2", "gatekeeperd",
                "storaged", "statsd", "incidentd", "media", "cameraserver", "audioserver"):
        p["init.svc." + svc] = "running"
    return "".join("[%s]: [%s]\n" % (k, v) for k, v in sorted(p.items()))


SERVICES = """activity activity_task alarm account accessibility adb app_binding appops
appwidget audio auth backup battery batterystats biometric bluetooth_manager
carrier_config clipboard companiondevice connectivity content country_detector
device_identifiers device_policy deviceidle display dropbox gpu graphicsstats input
input_method jobscheduler location media_projection media_session meminfo midi mount
netpolicy netstats network_management notification package permission
permission_checker phone power print procstats role search sensorservice settings
shortcut statusbar storagestats telecom telephony.registry textservices trust uimode
usagestats usb user vibrator voiceinteraction wallpaper webviewupdate wifi window""".split()


def dumpsys(rng):
    out = io.StringIO()
    words = ("mState mUid mPid pkg=com.android.systemui uid=10132 flags=0x40 "
             "seq=1842 lastActivity=-3m21s enabled=true proc=com.google.android.gms "
             "mHeld=false wakeLock=0 targetSdk=35 recent=2 Package[com.whatsapp] "
             "ProcessRecord{7e1a4c2} mTotalTime=912836ms").split()
    for svc in SERVICES:
        out.write("-" * 79 + "\n")
        out.write("DUMP OF SERVICE %s:\n" % svc)
        for i in range(rng.randint(40, 110)):
            n = rng.randint(3, 12)
            out.write("  " * rng.randint(0, 3) + " ".join(rng.choice(words) for _ in range(n)) + "\n")
        out.write("--------- %.3fs was the duration of dumpsys %s, ending at: 2024-12-17 10:15:%02d\n"
                  % (rng.random(), svc, rng.randint(0, 59)))
    return out.getvalue()


def services_list():
    lines = ["Found %d services:" % len(SERVICES)]
    for i, s in enumerate(SERVICES):
        lines.append("%d\t%s: [android.app.I%s]" % (i, s, s.capitalize().replace("_", "")))
    return "\n".join(lines) + "\n"


def settings(rng):
    system = {"accelerometer_rotation": "1", "alarm_alert": "content://media/internal/audio/media/28",
              "dtmf_tone": "1", "font_scale": "1.0", "haptic_feedback_enabled": "1",
              "screen_brightness": "102", "screen_brightness_mode": "1", "screen_off_timeout": "30000",
              "sound_effects_enabled": "0", "time_12_24": "24", "vibrate_when_ringing": "0"}
    for i in range(40):
        system["volume_setting_%02d" % i] = str(rng.randint(0, 15))
    secure = {"android_id": "3f2b9c1e0d4a7b65", "adb_enabled": "1", "bluetooth_address": "F8:0F:F9:12:34:56",
              "bluetooth_name": "Pixel 8 Pro", "default_input_method": "com.google.android.inputmethod.latin/com.android.inputmethod.latin.LatinIME",
              "enabled_accessibility_services": "", "install_non_market_apps": "0",
              "location_mode": "3", "lock_screen_lock_after_timeout": "5000",
              "skip_first_use_hints": "1", "user_setup_complete": "1",
              "advanced_protection_mode": "0"}
    for i in range(80):
        secure["assist_gesture_%02d" % i] = str(rng.randint(0, 1))
    glob = {"adb_enabled": "1", "adb_wifi_enabled": "0", "airplane_mode_on": "0", "bluetooth_on": "1", "auto_time": "1", "auto_time_zone": "1",
            "boot_count": "37", "data_roaming": "0", "development_settings_enabled": "1",
            "device_name": "Pixel 8 Pro", "device_provisioned": "1", "mobile_data": "1",
            "package_verifier_user_consent": "1", "stay_on_while_plugged_in": "0",
            "usb_mass_storage_enabled": "1", "verifier_verify_adb_installs": "1",
            "wifi_on": "1", "wifi_sleep_policy": "2"}
    for i in range(100):
        glob["netstats_param_%03d" % i] = str(rng.randint(0, 1 << 20))
    fmt = lambda d: "".join("%s=%s\n" % kv for kv in sorted(d.items()))
    return fmt(system), fmt(secure), fmt(glob)


def content_rows(rows):
    """The text of `content query`: one line per row, values unquoted."""
    if not rows:
        return "No result found.\n"
    return "".join("Row: %d %s\n" % (i, ", ".join("%s=%s" % kv for kv in r)) for i, r in enumerate(rows))


# What `content query --uri URI` answers, by the URI without content:// and
# with "/", "." and "-" as "_". A value may hold ", " and line feeds, as on a
# phone; the calendar's events hold one that reads as a separator.
PROVIDERS = {
    "sms": [
        [("_id", "1"), ("thread_id", "1"), ("address", "+390612345678"), ("date", "1734380000000"), ("type", "1"), ("read", "1"), ("body", "see you at 8")],
        [("_id", "2"), ("thread_id", "1"), ("address", "+390612345678"), ("date", "1734380060000"), ("type", "2"), ("read", "1"), ("body", "ok, I'll bring the keys")],
        [("_id", "3"), ("thread_id", "2"), ("address", "+441234567890"), ("date", "1734390000000"), ("type", "1"), ("read", "0"), ("body", "two lines\nsecond line")],
    ],
    "mms": [[("_id", "1"), ("thread_id", "2"), ("date", "1734391000"), ("msg_box", "1"), ("sub", "NULL"), ("m_type", "132")]],
    "mms_part": [[("_id", "1"), ("mid", "1"), ("seq", "0"), ("ct", "image/jpeg"), ("name", "IMG_0001.jpg"), ("_data", "/data/user/0/com.android.providers.telephony/app_parts/PART_1734391000_image.jpg"), ("text", "NULL")]],
    "mms_sms_conversations": [[("thread_id", "1"), ("msg_count", "2"), ("snippet", "ok, I'll bring the keys")],
                              [("thread_id", "2"), ("msg_count", "2"), ("snippet", "two lines")]],
    "call_log_calls": [[("_id", "1"), ("number", "+390612345678"), ("date", "1734370000000"), ("duration", "125"), ("type", "1"), ("name", "Anna")],
                       [("_id", "2"), ("number", "+441234567890"), ("date", "1734371000000"), ("duration", "0"), ("type", "3"), ("name", "NULL")]],
    "com_android_contacts_raw_contacts": [[("_id", "1"), ("contact_id", "1"), ("account_type", "com.google"), ("display_name", "Anna")]],
    "com_android_contacts_data": [[("_id", "1"), ("raw_contact_id", "1"), ("mimetype", "vnd.android.cursor.item/phone_v2"), ("data1", "+390612345678")],
                                  [("_id", "2"), ("raw_contact_id", "1"), ("mimetype", "vnd.android.cursor.item/name"), ("data1", "Anna")]],
    "com_android_contacts_contacts": [[("_id", "1"), ("display_name", "Anna"), ("times_contacted", "4"), ("last_time_contacted", "1734370000000")]],
    "icc_adn": [],
    "com_android_calendar_events": [[("_id", "1"), ("calendar_id", "1"), ("title", "Meeting"), ("description", "Agenda: budget, notes=later"), ("dtstart", "1734440400000")],
                                    [("_id", "2"), ("calendar_id", "1"), ("title", "Dentist"), ("description", "NULL"), ("dtstart", "1734530400000")]],
    "com_android_calendar_calendars": [[("_id", "1"), ("account_name", "user@example.com"), ("calendar_displayName", "Personal")]],
    "com_android_calendar_attendees": [[("_id", "1"), ("event_id", "1"), ("attendeeEmail", "boss@example.com")]],
    "com_android_calendar_reminders": [[("_id", "1"), ("event_id", "1"), ("minutes", "10"), ("method", "1")]],
    "user_dictionary_words": [[("_id", "1"), ("word", "Kestrel"), ("frequency", "250"), ("locale", "en_US")]],
    "downloads_all_downloads": [[("_id", "1"), ("uri", "https://example.com/report.pdf"), ("_data", "/storage/emulated/0/Download/report.pdf"), ("status", "200")]],
    "media_external_file": [[("_id", str(i)), ("_data", "/storage/emulated/0/DCIM/Camera/IMG_20241201_%06d.jpg" % i), ("mime_type", "image/jpeg"), ("date_added", str(1733040000 + i))] for i in range(1, 41)],
}

# `appops get PACKAGE` of the packages that used something.
APPOPS = {
    "com.whatsapp": "Uid mode: COARSE_LOCATION: foreground\nCAMERA: allow; time=+2h3m4s512ms ago; duration=+12s40ms\nRECORD_AUDIO: allow; time=+1d2h ago; duration=+1m3s\nREAD_CONTACTS: allow; time=+5m ago\nCOARSE_LOCATION: allow; time=+17m ago\n",
    "org.telegram.messenger": "CAMERA: allow; time=+3d ago; duration=+4s\nREAD_SMS: ignore; rejectTime=+3d ago\n",
    "com.google.android.gms": "FINE_LOCATION: allow; time=+1m ago\nMONITOR_LOCATION: allow; time=+1m ago; duration=+1h\n",
}

# `appops get --user 10 PACKAGE` in the work profile (users=work).
APPOPS_WORK = {
    "com.example.work.mail": "READ_CONTACTS: allow; time=+40m ago\nREAD_CALENDAR: allow; time=+2h ago\nCAMERA: deny; rejectTime=+1d ago\n",
    "com.whatsapp": "RECORD_AUDIO: allow; time=+3h10m ago; duration=+45s\n",
}

USAGESTATS = """user=0
  Last 24 hour events (timeRange="12/16/2024, 10:15 - 12/17/2024, 10:15")
    time="2024-12-17 09:58:12" type=ACTIVITY_RESUMED package=com.whatsapp class=com.whatsapp.HomeActivity instanceId=91823 taskRootPackage=com.whatsapp taskRootClass=com.whatsapp.Main
    time="2024-12-17 10:02:40" type=ACTIVITY_PAUSED package=com.whatsapp class=com.whatsapp.HomeActivity instanceId=91823 taskRootPackage=com.whatsapp taskRootClass=com.whatsapp.Main
    time="2024-12-17 10:03:01" type=ACTIVITY_RESUMED package=org.telegram.messenger class=org.telegram.ui.LaunchActivity instanceId=1204 taskRootPackage=org.telegram.messenger taskRootClass=org.telegram.ui.LaunchActivity
  In-memory daily stats
  timeRange="12/17/2024, 00:00 - 10:15"
    packages
      package=com.whatsapp totalTimeUsed="04:28" lastTimeUsed="2024-12-17 10:02:40" totalTimeVisible="04:30" appLaunchCount=3
      package=org.telegram.messenger totalTimeUsed="01:10" lastTimeUsed="2024-12-17 10:04:11" appLaunchCount=1
user=10
  In-memory daily stats
  timeRange="12/17/2024, 00:00 - 10:15"
    packages
      package=com.example.work.mail totalTimeUsed="00:42" lastTimeUsed="2024-12-17 08:30:00" appLaunchCount=2
"""


def logcat(rng, lines, day, boot):
    tags = [("ActivityManager", "Start proc %d:com.google.android.gms/u0a%d for service"),
            ("PackageManager", "Skipping scan of %d packages, %d unchanged"),
            ("WifiService", "setWifiEnabled pid=%d uid=%d enable=true"),
            ("chatty", "uid=%d(system) identical %d lines"),
            ("BatteryService", "level:%d scale:100 status:%d"),
            ("ConnectivityService", "NetworkAgentInfo [WIFI () - %d] validation passed %d"),
            ("SELinux", "avc: denied { read } for pid=%d comm=\"x\" scontext=u:r:untrusted_app:s0 tclass=file %d"),
            ("adbd", "adbd started %d %d")]
    out = io.StringIO()
    buffers = ["main", "system", "crash", "events", "kernel"]
    per = lines // len(buffers)
    t = 0.0
    for b in buffers:
        out.write("--------- beginning of %s\n" % b)
        for i in range(per):
            t += rng.random() * 2
            s = int(t)
            tag, msg = rng.choice(tags)
            lvl = rng.choice("VDIIIWE")
            pid = rng.randint(300, 32000)
            out.write("12-%02d %02d:%02d:%02d.%03d %5d %5d %s %s: %s\n" % (
                day, 8 + (s // 3600) % 12, (s // 60) % 60, s % 60, int((t % 1) * 1000), pid,
                pid + rng.randint(0, 40), lvl, tag, msg % (pid, rng.randint(1, 9999))))
    return out.getvalue()


MOUNTS = """/dev/block/dm-6 on / type erofs (ro,seclabel,relatime,user_xattr,lz4asm)
tmpfs on /dev type tmpfs (rw,seclabel,nosuid,relatime,size=5934496k,nr_inodes=1483624,mode=755)
devpts on /dev/pts type devpts (rw,seclabel,relatime,mode=600,ptmxmode=000)
proc on /proc type proc (rw,relatime,gid=3009,hidepid=invisible)
sysfs on /sys type sysfs (rw,seclabel,relatime)
selinuxfs on /sys/fs/selinux type selinuxfs (rw,relatime)
tmpfs on /mnt type tmpfs (rw,seclabel,nosuid,nodev,noexec,relatime,size=5934496k,nr_inodes=1483624,mode=755,gid=1000)
/dev/block/dm-7 on /vendor type erofs (ro,seclabel,relatime,user_xattr,lz4asm)
/dev/block/dm-8 on /product type erofs (ro,seclabel,relatime,user_xattr,lz4asm)
/dev/block/dm-9 on /system_ext type erofs (ro,seclabel,relatime,user_xattr,lz4asm)
none on /acct type cgroup (rw,nosuid,nodev,noexec,relatime,cpuacct)
tmpfs on /apex type tmpfs (rw,seclabel,nosuid,nodev,noexec,relatime,size=5934496k,nr_inodes=1483624,mode=755)
/dev/block/dm-48 on /data type f2fs (rw,lazytime,seclabel,nosuid,nodev,noatime,background_gc=on,discard,no_heap,user_xattr,inline_xattr,acl,inline_data,inline_dentry,flush_merge,extent_cache,mode=adaptive,active_logs=6,reserve_root=32768,resuid=0,resgid=1065,inlinecrypt,alloc_mode=default,checkpoint_merge,fsync_mode=nobarrier,compress_algorithm=lz4,compress_log_size=2,compress_mode=fs)
/dev/block/by-name/metadata on /metadata type ext4 (rw,seclabel,nosuid,nodev,noatime,discard,nodelalloc,commit=1,data=journal)
/dev/block/by-name/persist on /mnt/vendor/persist type ext4 (rw,seclabel,nosuid,nodev,noatime,data=ordered)
/dev/fuse on /mnt/user/0/emulated type fuse (rw,lazytime,nosuid,nodev,noexec,noatime,user_id=0,group_id=0,allow_other)
/dev/fuse on /storage/emulated type fuse (rw,lazytime,nosuid,nodev,noexec,noatime,user_id=0,group_id=0,allow_other)
/dev/block/dm-48 on /data/user/0 type f2fs (rw,lazytime,seclabel,nosuid,nodev,noatime)
tmpfs on /storage type tmpfs (rw,seclabel,nosuid,nodev,noexec,relatime,size=5934496k,nr_inodes=1483624,mode=755,gid=1000)
/dev/block/dm-48 on /storage/emulated/0/Android/data type f2fs (rw,lazytime,seclabel,nosuid,nodev,noatime)
/dev/block/dm-48 on /storage/emulated/0/Android/obb type f2fs (rw,lazytime,seclabel,nosuid,nodev,noatime)
"""


def ps_table(rng):
    procs = ["init", "[kthreadd]", "ueventd", "logd", "servicemanager", "hwservicemanager",
             "vold", "netd", "zygote64", "zygote", "surfaceflinger", "adbd", "lmkd",
             "system_server", "com.android.systemui", "com.google.android.gms.persistent",
             "com.google.android.gms", "com.android.phone", "com.whatsapp",
             "org.telegram.messenger", "com.android.vending", "com.google.android.inputmethod.latin",
             "media.extractor", "cameraserver", "audioserver", "statsd", "keystore2",
             "installd", "storaged", "gatekeeperd", "tombstoned", "/system/bin/sh", "ps"]
    users = {"init": "root", "[kthreadd]": "root", "ueventd": "root", "logd": "logd",
             "adbd": "shell", "/system/bin/sh": "shell", "ps": "shell", "system_server": "system",
             "com.whatsapp": "u0_a231", "org.telegram.messenger": "u0_a245"}
    out = ["USER            PID   PPID        VSZ    RSS WCHAN            ADDR S NAME"]
    pid = 1
    for i, name in enumerate(procs):
        user = users.get(name, "u0_a%d" % (100 + i) if name.startswith("com.") else "root")
        ppid = 0 if pid == 1 else (2 if name.startswith("[") else 1)
        out.append("%-12s %6d %6d %10d %6d %-16s %16s S %s" % (
            user, pid, ppid, rng.randint(10000, 16000000), rng.randint(1000, 400000),
            rng.choice(["do_epoll_wait", "binder_ioctl_write_read", "do_sys_poll", "0"]),
            "0", name))
        pid += rng.randint(1, 900)
    return "\n".join(out) + "\n"


ENVIRON = """_=/system/bin/env
ANDROID_ART_ROOT=/apex/com.android.art
ANDROID_ASSETS=/system/app
ANDROID_BOOTLOGO=1
ANDROID_DATA=/data
ANDROID_I18N_ROOT=/apex/com.android.i18n
ANDROID_ROOT=/system
ANDROID_STORAGE=/storage
ANDROID_TZDATA_ROOT=/apex/com.android.tzdata
ASEC_MOUNTPOINT=/mnt/asec
BOOTCLASSPATH=/apex/com.android.art/javalib/core-oj.jar:/apex/com.android.art/javalib/core-libart.jar:/system/framework/framework.jar
DEX2OATBOOTCLASSPATH=/apex/com.android.art/javalib/core-oj.jar:/apex/com.android.art/javalib/core-libart.jar
DOWNLOAD_CACHE=/data/cache
EXTERNAL_STORAGE=/sdcard
HOME=/
HOSTNAME=husky
LOGNAME=shell
PATH=/product/bin:/apex/com.android.runtime/bin:/apex/com.android.art/bin:/system_ext/bin:/system/bin:/system/xbin:/odm/bin:/vendor/bin:/vendor/xbin
SHELL=/bin/sh
SYSTEMSERVERCLASSPATH=/system/framework/com.android.location.provider.jar:/system/framework/services.jar
TERM=dumb
TMPDIR=/data/local/tmp
USER=shell
"""

PASSWD = """root:x:0:0::/:/system/bin/sh
system:x:1000:1000::/:/system/bin/sh
radio:x:1001:1001::/:/system/bin/sh
bluetooth:x:1002:1002::/:/system/bin/sh
media_rw:x:1023:1023::/:/system/bin/sh
shell:x:2000:2000::/:/system/bin/sh
u0_a231:x:10231:10231::/:/system/bin/sh
u0_a245:x:10245:10245::/:/system/bin/sh
"""

GROUP = """root:x:0:
system:x:1000:
radio:x:1001:
input:x:1004:
log:x:1007:
adb:x:1011:
sdcard_rw:x:1015:
media_rw:x:1023:
sdcard_r:x:1028:
shell:x:2000:
everybody:x:9997:
u0_a231:x:10231:
u0_a245:x:10245:
"""

# name, installer, uid, flags (s system, d disabled, 3 third party), folder,
# key, signing options, extra split APK
PACKAGES = [
    ("android", "null", 1000, "s", "/system/framework", "platform", ["--v1-signing-enabled", "true", "--v2-signing-enabled", "true"], None),
    ("com.android.shell", "null", 2000, "s", "/system/priv-app/Shell", "platform", ["--v1-signing-enabled", "true", "--v2-signing-enabled", "true", "--v3-signing-enabled", "false"], None),
    ("com.android.settings", "null", 1000, "s", "/system_ext/priv-app/Settings", "platform", ["--v1-signing-enabled", "false", "--v2-signing-enabled", "true", "--v3-signing-enabled", "true"], None),
    ("com.android.systemui", "null", 10132, "s", "/system_ext/priv-app/SystemUIGoogle", "platform", ["--v2-signing-enabled", "true"], None),
    ("com.android.providers.telephony", "null", 1001, "s", "/system/priv-app/TelephonyProvider", "platform", ["--v1-signing-enabled", "true", "--v2-signing-enabled", "true"], None),
    ("com.google.android.gms", "com.android.vending", 10151, "s", "/product/priv-app/PrebuiltGmsCore", "google", ["--v1-signing-enabled", "true", "--v2-signing-enabled", "true", "--v3-signing-enabled", "true"], "split_config.arm64_v8a"),
    ("com.android.vending", "com.android.vending", 10147, "s", "/product/priv-app/Phonesky", "google", ["--v1-signing-enabled", "false", "--v2-signing-enabled", "true", "--v3-signing-enabled", "false"], None),
    ("com.android.chrome", "com.android.vending", 10160, "sd", "/product/app/Chrome", "google", ["--v2-signing-enabled", "true"], None),
    ("com.whatsapp", "com.android.vending", 10231, "3", "/data/app/~~Q2r9vX0fLk3mB7yT1a8ZcA==/com.whatsapp-7dFh2KpL0sWq9eRt3yUi5A==", "release", ["--v1-signing-enabled", "true", "--v2-signing-enabled", "false", "--v3-signing-enabled", "false", "--min-sdk-version", "21"], None),
    ("org.telegram.messenger", "com.android.vending", 10245, "3", "/data/app/~~x8Yh3nB1cV5mK0lP9oI2uA==/org.telegram.messenger-Zt6Rq1We4Ty7Ui0Op3As2D==", "rotated", "lineage", "split_config.en"),
    ("com.example.ecdsa", "com.google.android.packageinstaller", 10250, "3", "/data/app/~~fG5hJ7kL9zX1cV3bN5mQ8w==/com.example.ecdsa-pL0oK9iJ8uH7yG6tF5rD4e==", "ec", ["--v2-signing-enabled", "true", "--v3-signing-enabled", "true"], None),
    ("org.example.sideloaded", "null", 10251, "3d", "/data/app/~~aS2dF4gH6jK8lZ0xC2vB4n==/org.example.sideloaded-mN1bV3cX5zL7kJ9hG1fD3s==", "release", ["--v1-signing-enabled", "true", "--v2-signing-enabled", "true", "--v3-signing-enabled", "true"], None),
]


def build_apks(root, work):
    framework = "/usr/share/android-framework-res/framework-res.apk"
    keys = os.path.join(HERE, "keys")
    # The rotated key's lineage: release -> rotated.
    lineage = os.path.join(work, "lineage.bin")
    subprocess.run(["apksigner", "rotate", "--out", lineage,
                    "--old-signer", "--key", os.path.join(keys, "release.pk8"), "--cert", os.path.join(keys, "release.x509.pem"),
                    "--new-signer", "--key", os.path.join(keys, "rotated.pk8"), "--cert", os.path.join(keys, "rotated.x509.pem")],
                   check=True, capture_output=True)
    jobs = []
    table = []
    for name, installer, uid, flags, folder, key, opts, split in PACKAGES:
        files = []
        apk_name = "framework-res.apk" if name == "android" else (
            "base.apk" if folder.startswith("/data/app") else os.path.basename(folder) + ".apk")
        files.append((os.path.join(folder, apk_name), None))
        if split:
            files.append((os.path.join(folder, split + ".apk"), split))
        for device_path, split_name in files:
            src = os.path.join(work, hashlib.sha1(device_path.encode()).hexdigest() + ".apk")
            os.makedirs(src + ".d", exist_ok=True)
            manifest = os.path.join(src + ".d", "AndroidManifest.xml")
            with open(manifest, "w") as f:
                f.write('<?xml version="1.0" encoding="utf-8"?>\n'
                        '<manifest xmlns:android="http://schemas.android.com/apk/res/android"\n'
                        '    package="%s" android:versionCode="%d" android:versionName="1.%d"%s>\n'
                        '  <uses-sdk android:minSdkVersion="%s" android:targetSdkVersion="35"/>\n'
                        '  <application android:label="%s" android:hasCode="false"/>\n'
                        '</manifest>\n' % (name, uid, uid % 97,
                                           ' split="%s"' % split_name if split_name else "",
                                           "21" if "--min-sdk-version" in opts else "24", name))
            subprocess.run(["aapt", "package", "-f", "-M", manifest, "-I", framework, "-F", src],
                           check=True, capture_output=True)
            cmd = ["apksigner", "sign", "--key", os.path.join(keys, key + ".pk8"),
                   "--cert", os.path.join(keys, key + ".x509.pem")]
            if opts == "lineage":
                cmd = ["apksigner", "sign",
                       "--key", os.path.join(keys, "release.pk8"), "--cert", os.path.join(keys, "release.x509.pem"),
                       "--next-signer", "--key", os.path.join(keys, "rotated.pk8"), "--cert", os.path.join(keys, "rotated.x509.pem"),
                       "--lineage", lineage,
                       "--v1-signing-enabled", "true", "--v2-signing-enabled", "true", "--v3-signing-enabled", "true"]
            else:
                cmd += opts
            dest = os.path.join(root, device_path.lstrip("/"))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            jobs.append(cmd + ["--out", dest, src])
        table.append("%s %s %d %s %s" % (name, installer, uid, flags, ";".join(p for p, _ in files)))

    def run(cmd):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as ex:
        list(ex.map(run, jobs))
    for dirpath, _, files in os.walk(root):
        for f in files:
            if f.endswith(".idsig"):
                os.unlink(os.path.join(dirpath, f))
    return "\n".join(table) + "\n"


def backup_stream(entries, compressed=False):
    """An Android backup: the header (version 5, the compression flag,
    encryption "none"), then the tar, as a zlib stream when compressed."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = BASE_TIME
            info.mode = 0o600
            tar.addfile(info, io.BytesIO(data))
    body = buf.getvalue()
    if compressed:
        return b"ANDROID BACKUP\n5\n1\nnone\n" + zlib.compress(body, 6)
    return b"ANDROID BACKUP\n5\n0\nnone\n" + body


def hostile_backup_stream(entries):
    """A backup whose tar names try to leave the folder they are unpacked
    into, and links that would lead elsewhere, around the given entries."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(name, data=b"", kind=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo(name)
            info.type = kind
            info.linkname = link
            info.size = len(data)
            info.mtime = BASE_TIME
            tar.addfile(info, io.BytesIO(data) if data else None)
        add("apps/com.evil/f/../../../../escaped.txt", b"escaped")
        add("/tmp/devsim-absolute.txt", b"absolute")
        add("apps/com.evil/f/link", kind=tarfile.SYMTYPE, link="/etc")
        add("apps/com.evil/f/hard", kind=tarfile.LNKTYPE, link="apps/com.evil/_manifest")
        for name, data in entries:
            add(name, data)
    return b"ANDROID BACKUP\n5\n0\nnone\n" + buf.getvalue()


def encrypted_backup_stream(rng):
    """A backup encrypted with a password the examiner does not know: the
    header's five further lines, then ciphertext."""
    hexs = lambda n: "".join("%02X" % rng.randrange(256) for _ in range(n))
    return ("ANDROID BACKUP\n5\n1\nAES-256\n%s\n%s\n10000\n%s\n%s\n"
            % (hexs(64), hexs(64), hexs(16), hexs(96))).encode() + bytes(rng.randrange(256) for _ in range(4096))


def bugreport_zip(dump):
    buf = io.BytesIO()
    name = "bugreport-husky-AP4A.241205.013-2024-12-17-10-15-32"
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        def add(n, data):
            z.writestr(zipfile.ZipInfo(n, (2024, 12, 17, 10, 15, 32)), data)
        add("version.txt", "2.0")
        add("main_entry.txt", name + ".txt")
        add(name + ".txt", "== dumpstate: 2024-12-17 10:15:32\n" + dump)
        add("FS/data/anr/traces.txt", "----- pid 1432 at 2024-12-17 09:58:01 -----\n")
    return buf.getvalue()


def user_files(root, rng):
    """The shared storage: a few thousand files, some with hostile names."""
    sd = "storage/emulated/0"
    jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    png = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"
    pdf = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
    for i in range(1400):
        write(root, "%s/DCIM/Camera/IMG_202412%02d_%06d.jpg" % (sd, 1 + i % 17, 100000 + i * 37),
              jpeg + bytes(rng.getrandbits(8) for _ in range(64 + i % 200)))
    for i in range(500):
        write(root, "%s/Pictures/Screenshots/Screenshot_20241%03d-%06d.png" % (sd, i % 300, i * 91),
              png + bytes(rng.getrandbits(8) for _ in range(48)))
    for i in range(600):
        write(root, "%s/Android/media/com.whatsapp/WhatsApp/Media/WhatsApp Images/IMG-2024121%d-WA%04d.jpg"
              % (sd, i % 8, i), jpeg + bytes(rng.getrandbits(8) for _ in range(32)))
    hostile = ["My notes.txt", "it's here.txt", 'say "hi".txt', "caf\u00e9 men\u00fc.txt",
               "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt", "tab\there.txt",
               "back\\slash.txt", "dollar $HOME.txt", "semi;colon & amp.txt", "star*glob?.txt",
               "  leading blanks.txt", "trailing blank .txt", "emoji \U0001F600.txt",
               "-dash-first.txt", "percent %T@ %p.txt", "new\nline.txt"]
    for i, name in enumerate(hostile):
        write(root, "%s/Documents/Odd names/%s" % (sd, name), "file %d: %s\n" % (i, name))
    write(root, "%s/Documents/Odd names/sub folder with blanks/inner 'quoted' file.pdf" % sd, pdf)
    for i in range(40):
        write(root, "%s/Download/report %02d.pdf" % (sd, i), pdf + b"x" * (i * 10))
    for i in range(30):
        write(root, "%s/Music/Track %02d - Artist.mp3" % (sd, i), b"ID3\x04\x00" + b"\x00" * 100)
    for n in ("notes.txt", "crash_2024-12-16.log", "app debug.log"):
        write(root, "%s/log/%s" % (sd, n), "%s\n" % n * 20)
    il = "%s/Download/Intrusion Logging" % sd
    write(root, il + "/intrusion_log_2024-12-10T08-00-00.zip", b"PK\x05\x06" + b"\x00" * 18)
    write(root, il + "/device 2/intrusion_log_2024-12-11T08-00-00.zip", b"PK\x05\x06" + b"\x00" * 18)
    mkdir(root, "%s/Alarms" % sd)
    mkdir(root, "%s/Movies" % sd)


def system_files(root, rng):
    for i in range(300):
        write(root, "system/etc/permissions/privapp-permissions-%03d.xml" % i,
              '<?xml version="1.0" encoding="utf-8"?>\n<permissions/>\n')
    for i in range(200):
        write(root, "system/lib64/libandroid_stub_%03d.so" % i, b"\x7fELF\x02\x01\x01" + b"\x00" * 57)
    for i in range(120):
        write(root, "vendor/lib64/hw/vendor.google.hw_%03d.so" % i, b"\x7fELF\x02\x01\x01" + b"\x00" * 57)
    write(root, "vendor/build.prop", "ro.vendor.build.id=AP4A.241205.013\n")
    write(root, "system/build.prop", "".join("%s=%s\n" % kv for kv in sorted(PROPS.items())))
    write(root, "system/etc/hosts", "127.0.0.1       localhost\n::1             ip6-localhost\n")


def data_files(root, rng):
    write(root, "data/system/uiderrors.txt", "2024-12-16 22:10:01: uid 10245 has no package\n")
    write(root, "data/system/packages.xml", "<packages/>\n", 0o640)
    write(root, "data/anr/traces.txt", "----- pid 1432 at 2024-12-17 09:58:01 -----\nCmd line: com.whatsapp\n" * 40)
    write(root, "data/anr/anr_2024-12-16-21-03-11-458", "Subject: Input dispatching timed out\n" * 30)
    write(root, "data/log/dumpstate_log.txt", "dumpstate started\n" * 20)
    write(root, "data/log/bt/btsnoop_hci.log", b"btsnoop\x00\x00\x00\x00\x01\x00\x00\x03\xea")
    write(root, "data/log/private.log", "secret log line\n")
    # Folders the shell user cannot read on a phone.
    write(root, "data/media/0/DCIM/Camera/IMG_20241201_100000.jpg", b"\xff\xd8\xff\xe0" + bytes(100))
    write(root, "data/misc/radio/modem_log.bin", bytes(range(64)))
    write(root, "data/data/com.whatsapp/databases/msgstore.db", b"SQLite format 3\x00" + bytes(200))
    tmp = "data/local/tmp"
    write(root, tmp + "/frida-server-16.1.4-android-arm64", b"\x7fELF\x02\x01\x01" + b"\x00" * 200, 0o755)
    write(root, tmp + "/notes with blanks.txt", "left by a previous examiner\n")
    write(root, tmp + "/re.sh", "#!/system/bin/sh\necho hi\n", 0o755)
    write(root, tmp + "/cache/part.bin", bytes(range(256)) * 4)
    for i in range(60):
        write(root, "data/misc/logd/event-log-%02d.bin" % i, bytes(rng.getrandbits(8) for _ in range(64)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--stamp", required=True)
    args = ap.parse_args()
    if args.name != "pixel":
        sys.exit("unknown profile " + args.name)

    out = os.path.abspath(args.out)
    tmp_root = out + ".building"
    shutil.rmtree(tmp_root, ignore_errors=True)
    if os.path.exists(tmp_root):
        subprocess.run(["chmod", "-R", "u+rwx", tmp_root])
        shutil.rmtree(tmp_root)
    rng = random.Random(20241217)
    root = tmp_root
    for d in ("system/bin", "system/etc/devsim", "system/xbin", "system/lib64", "system/app",
              "system/priv-app", "system/framework", "system_ext/bin", "product/bin", "product/app",
              "vendor/bin", "vendor/xbin", "vendor/etc", "odm/bin", "apex/com.android.runtime/bin",
              "apex/com.android.art/bin", "proc", "dev", "sys", "mnt", "acct", "config", "cache",
              "metadata", "debug_ramdisk", "lib/qemu", "lib64", "lib/x86_64-linux-gnu",
              "data/local/tmp", "data/anr", "data/log", "data/system", "data/app", "data/data",
              "data/user/0", "data/user_de/0/com.android.shell/files/bugreports", "data/misc",
              "storage/emulated/0", "storage/self"):
        mkdir(root, d)
    symlink(root, "sdcard", "/storage/self/primary")
    symlink(root, "storage/self/primary", "/storage/emulated/0")
    symlink(root, "etc", "/system/etc")
    symlink(root, "bin", "/system/bin")
    symlink(root, "d", "/sys/kernel/debug")

    host_binaries(root)
    etc = "system/etc/devsim"
    write(root, "system/etc/passwd", PASSWD)
    write(root, "system/etc/group", GROUP)
    # Read by interactive shells (a terminal session of adb shell).
    write(root, "system/etc/mkshrc",
          "# Interactive shells of the simulated phone, as Android's mkshrc.\n"
          ": ${HOSTNAME:=$(getprop ro.product.device)}\n"
          "PS1='${|local e=$?;(( e )) && REPLY+=\"$e|\";return $e}'\"$HOSTNAME\"':${PWD:-?} $ '\n")
    write(root, etc + "/props", props(rng))
    write(root, etc + "/environ", ENVIRON)
    dump = dumpsys(rng)
    write(root, etc + "/dumpsys.txt", dump)
    write(root, etc + "/services.txt", services_list())
    s, sec, g = settings(rng)
    write(root, etc + "/settings_system.txt", s)
    write(root, etc + "/settings_secure.txt", sec)
    write(root, etc + "/settings_global.txt", g)
    write(root, etc + "/logcat_current.txt", logcat(rng, 6000, 17, 1))
    write(root, etc + "/logcat_previous.txt", logcat(rng, 3000, 16, 0))
    write(root, etc + "/mounts.txt", MOUNTS)
    write(root, etc + "/ps.txt", ps_table(rng))
    write(root, etc + "/switches", "")
    for key, rows in PROVIDERS.items():
        write(root, etc + "/providers/%s.txt" % key, content_rows(rows))
    for pkg, ops in APPOPS.items():
        write(root, etc + "/appops/%s.txt" % pkg, ops)
    for pkg, ops in APPOPS_WORK.items():
        write(root, etc + "/appops/10/%s.txt" % pkg, ops)
    write(root, etc + "/usagestats.txt", USAGESTATS)
    sms_entries = [("apps/com.android.providers.telephony/_manifest", b"1\ncom.android.providers.telephony\n35\n"),
                   ("apps/com.android.providers.telephony/d_f/000000_sms_backup",
                    b'[{"address":"+390612345678","body":"see you at 8","date":"1734380000000","type":"1"}]')]
    sms = backup_stream(sms_entries)
    write(root, etc + "/backup_sms.ab", sms)
    write(root, etc + "/backup_sms.ab.z", backup_stream(sms_entries, compressed=True))
    everything = [("apps/%s/_manifest" % p[0], ("1\n%s\n35\n" % p[0]).encode()) for p in PACKAGES]
    everything += [("apps/com.whatsapp/db/msgstore.db", b"SQLite format 3\x00" + bytes(4000)),
                   ("apps/com.whatsapp/sp/com.whatsapp_preferences.xml", b"<map />\n"),
                   ("shared/0/DCIM/Camera/IMG_20241201_100000.jpg", b"\xff\xd8\xff\xe0" + bytes(2000))]
    everything += sms_entries
    write(root, etc + "/backup_all.ab", backup_stream(everything))
    write(root, etc + "/backup_all.ab.z", backup_stream(everything, compressed=True))
    write(root, etc + "/backup_empty.ab", backup_stream([]))
    write(root, etc + "/backup_hostile.ab", hostile_backup_stream(sms_entries))
    write(root, etc + "/backup_encrypted.ab", encrypted_backup_stream(random.Random(33)))
    write(root, etc + "/bugreport.zip", bugreport_zip(dump[:200000]))
    # Files that the "unreadable" switch (value 1) makes unreadable.
    write(root, etc + "/unreadable", "/data/log/private.log\n/data/anr/anr_2024-12-16-21-03-11-458\n"
          "/storage/emulated/0/Documents/Odd names/sub folder with blanks\n")
    # Owners applied when the simulator runs as root: "uid gid path", recursive,
    # later lines win.
    write(root, etc + "/owners", "1000 1000 data\n2000 2000 data/local/tmp\n"
          "2000 2000 data/user_de/0/com.android.shell\n1000 1007 data/log\n"
          "1000 1000 data/anr\n2000 9997 storage/emulated/0\n1023 1023 data/media\n"
          "1001 1001 data/misc/radio\n10231 10231 data/data/com.whatsapp\n")
    with tempfile.TemporaryDirectory() as work:
        table = build_apks(root, work)
        write(root, etc + "/packages.txt", table)
    # The work profile (user 10, with the users=work switch): some of the
    # owner's packages, sharing their APK files, and one of its own (a copy
    # of an APK of the profile under a path of its own).
    ecdsa = [l.split() for l in table.splitlines() if l.startswith("com.example.ecdsa ")][0]
    work_apk = "/data/app/~~wK7pQ2rT5vX8zA1cE4gI6k==/com.example.work.mail-Hn3Jm5Lp7Rt9Vx1Zb3Dd5f==/base.apk"
    os.makedirs(os.path.dirname(os.path.join(root, work_apk.lstrip("/"))), exist_ok=True)
    shutil.copyfile(os.path.join(root, ecdsa[4].split(";")[0].lstrip("/")), os.path.join(root, work_apk.lstrip("/")))
    write(root, etc + "/packages_work.txt", "com.example.work.mail com.android.vending 1010252 3 %s\n" % work_apk)
    write(root, etc + "/users_work.txt", "com.android.shell\ncom.google.android.gms\ncom.android.vending\ncom.whatsapp\ncom.example.work.mail\n")
    user_files(root, rng)
    system_files(root, rng)
    data_files(root, rng)
    for d in ("data/local/tmp", "data/user_de/0/com.android.shell/files/bugreports", "data/data"):
        os.chmod(os.path.join(root, d), 0o771)
    for d in ("data/media", "data/media/0", "data/misc/radio", "data/data/com.whatsapp"):
        os.chmod(os.path.join(root, d), 0o770)
    os.chmod(os.path.join(root, "storage/emulated/0"), 0o775)

    # Fixed times for everything, children before their folders.
    for dirpath, dirs, files in os.walk(root, topdown=False):
        for n in files + dirs:
            p = os.path.join(dirpath, n)
            t = BASE_TIME - int(hashlib.sha1(p[len(root):].encode()).hexdigest()[:6], 16) % 8000000
            os.utime(p, (t, t), follow_symlinks=False)
    os.utime(root, (BASE_TIME, BASE_TIME))

    if os.path.exists(out):
        subprocess.run(["chmod", "-R", "u+rwx", out])
        shutil.rmtree(out)
    os.rename(tmp_root, out)
    with open(args.stamp, "w") as f:
        f.write("built\n")


if __name__ == "__main__":
    main()
