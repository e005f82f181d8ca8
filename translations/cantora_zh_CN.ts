<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>cantora::jobs::Text</name>
    <message>
        <source>cannot start the conversion program %1: %2</source>
        <translation>无法启动转换程序 %1：%2</translation>
    </message>
    <message>
        <source>the output folder %1 does not exist</source>
        <translation>输出文件夹 %1 不存在</translation>
    </message>
    <message>
        <source>option %1 takes no value</source>
        <translation>选项 %1 不带值</translation>
    </message>
    <message>
        <source>option --output needs a folder</source>
        <translation>选项 --output 需要一个文件夹</translation>
    </message>
    <message>
        <source>option --jobs needs a number of songs</source>
        <translation>选项 --jobs 需要歌曲数</translation>
    </message>
    <message>
        <source>option --jobs takes a whole number from 1 to %1, not &apos;%2&apos;</source>
        <translation>选项 --jobs 需要 1 到 %1 的整数，而不是“%2”</translation>
    </message>
    <message>
        <source>option --loudness needs a loudness in LUFS, such as -16</source>
        <translation>选项 --loudness 需要以 LUFS 为单位的响度，例如 -16</translation>
    </message>
    <message>
        <source>option --loudness takes a loudness from -40 to -5 LUFS, such as -16, not &apos;%1&apos;</source>
        <translation>选项 --loudness 需要 -40 到 -5 LUFS 的响度，例如 -16，而不是“%1”</translation>
    </message>
    <message>
        <source>option --shard needs K/N, such as 1/4</source>
        <translation>选项 --shard 需要 K/N，例如 1/4</translation>
    </message>
    <message>
        <source>option --shard takes K/N with K from 1 to N, such as 1/4, not &apos;%1&apos;</source>
        <translation>选项 --shard 需要 K/N，K 从 1 到 N，例如 1/4，而不是“%1”</translation>
    </message>
    <message>
        <source>option %1 needs a song list file</source>
        <translation>选项 %1 需要一个歌曲列表文件</translation>
    </message>
    <message>
        <source>option --swap needs a song</source>
        <translation>选项 --swap 需要一首歌曲</translation>
    </message>
    <message>
        <source>unknown option %1</source>
        <translation>未知选项 %1</translation>
    </message>
    <message>
        <source>option %1 needs one of %2</source>
        <translation>选项 %1 需要 %2 之一</translation>
    </message>
    <message>
        <source>option %1 takes %2, not &apos;%3&apos;</source>
        <translation>选项 %1 需要 %2，而不是“%3”</translation>
    </message>
    <message>
        <source>--list and --dry-run cannot be combined</source>
        <translation>--list 与 --dry-run 不能同时使用</translation>
    </message>
    <message>
        <source>no input file given</source>
        <translation>没有给出输入文件</translation>
    </message>
    <message>
        <source>--swap names %1, which is not one of the songs to convert</source>
        <translation>--swap 给出的 %1 不是要转换的歌曲</translation>
    </message>
    <message>
        <source>the output folder name is not valid UTF-8</source>
        <translation>输出文件夹名不是有效的 UTF-8</translation>
    </message>
    <message>
        <source>option --output is required</source>
        <translation>必须给出选项 --output</translation>
    </message>
    <message>
        <source>Try &apos;cantora-batch --help&apos; for more information.</source>
        <translation>运行“cantora-batch --help”查看更多信息。</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <source>%1 min %2 s</source>
        <translation>%1 分 %2 秒</translation>
    </message>
    <message>
        <source>converting</source>
        <translation>转换中</translation>
    </message>
    <message>
        <source>%1% (batch %2%)</source>
        <translation>%1%（整批 %2%）</translation>
    </message>
    <message>
        <source>song</source>
        <translation>歌曲</translation>
    </message>
    <message>
        <source>batch</source>
        <translation>整批</translation>
    </message>
    <message>
        <source>converted</source>
        <translation>已转换</translation>
    </message>
    <message>
        <source>failed: %1</source>
        <translation>失败：%1</translation>
    </message>
    <message>
        <source>%1 (%2):</source>
        <translation>%1（%2）：</translation>
    </message>
    <message>
        <source>Converted %1 of 1 song</source>
        <translation>共 1 首，已转换 %1 首</translation>
    </message>
    <message>
        <source>Converted %1 of %2 songs</source>
        <translation>共 %2 首，已转换 %1 首</translation>
    </message>
    <message>
        <source>%1 of shard %2/%3</source>
        <translation>%1（分片 %2/%3）</translation>
    </message>
    <message>
        <source>%1 (%2 cut short, %3 failed) in %4</source>
        <translation>%1，%2 首已中断，%3 首失败，用时 %4</translation>
    </message>
    <message>
        <source>%1, into %2</source>
        <translation>%1，输出到 %2</translation>
    </message>
    <message>
        <source>%1.</source>
        <translation>%1。</translation>
    </message>
    <message>
        <source>Cut short</source>
        <translation>已中断</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>Not added</source>
        <translation>没有添加</translation>
    </message>
    <message>
        <source>Not converted (stopped)</source>
        <translation>未转换（已停止）</translation>
    </message>
    <message>
        <source>stopped after %1 of %2 s, kept as %3</source>
        <translation>在 %1 秒处停止（全长 %2 秒），已保存为 %3</translation>
    </message>
    <message>
        <source>the conversion could not be set up</source>
        <translation>无法建立转换</translation>
    </message>
    <message>
        <source>the conversion failed</source>
        <translation>转换失败</translation>
    </message>
    <message>
        <source>the input has too many damaged frames</source>
        <translation>输入文件中损坏的帧太多</translation>
    </message>
    <message>
        <source>the engine could not start the conversion: %1</source>
        <translation>引擎无法开始转换：%1</translation>
    </message>
    <message>
        <source>%1 (engine status %2)</source>
        <translation>%1（引擎状态 %2）</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>No tasks</source>
        <translation>无任务</translation>
    </message>
    <message>
        <source>Please enter the output path!</source>
        <translation>请输入输出路径!</translation>
    </message>
    <message>
        <source>The output folder does not exist:
%1

Create it?</source>
        <translation>输出文件夹不存在：
%1

要创建它吗？</translation>
    </message>
    <message>
        <source>Cannot create the output folder %1: %2</source>
        <translation>无法创建输出文件夹 %1：%2</translation>
    </message>
    <message>
        <source>Waiting</source>
        <translation>准备中</translation>
    </message>
    <message>
        <source>Converting</source>
        <translation>处理中</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>已完成</translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>已暂停</translation>
    </message>
    <message>
        <source>Other</source>
        <translation>其它</translation>
    </message>
    <message>
        <source>cannot open</source>
        <translation>无法打开</translation>
    </message>
    <message>
        <source>cannot open (%1)</source>
        <translation>无法打开（%1）</translation>
    </message>
    <message>
        <source>no stream information</source>
        <translation>无法读取流信息</translation>
    </message>
    <message>
        <source>no stream information (%1)</source>
        <translation>无法读取流信息（%1）</translation>
    </message>
    <message>
        <source>no video stream</source>
        <translation>没有视频流</translation>
    </message>
    <message>
        <source>the video is not MPEG-1/MPEG-2</source>
        <translation>视频不是 MPEG-1/MPEG-2</translation>
    </message>
    <message>
        <source>video codec %1 is not MPEG-1/MPEG-2</source>
        <translation>视频不是 MPEG-1/MPEG-2（是 %1）</translation>
    </message>
    <message>
        <source>no audio track</source>
        <translation>没有音轨</translation>
    </message>
    <message>
        <source>the folder name is not valid UTF-8</source>
        <translation>文件夹名不是有效的 UTF-8</translation>
    </message>
    <message>
        <source>the output could not be saved as %1: %2</source>
        <translation>输出无法保存为 %1：%2</translation>
    </message>
    <message>
        <source>the output file %1 would overwrite the input file %2; choose another output folder</source>
        <translation>输出文件 %1 会覆盖输入文件 %2；请选择另一个输出文件夹</translation>
    </message>
    <message>
        <source>the song could not be analysed: %1</source>
        <translation>无法分析这首歌曲：%1</translation>
    </message>
    <message>
        <source>the song&apos;s loudness could not be measured</source>
        <translation>无法测量这首歌曲的响度</translation>
    </message>
    <message>
        <source>the conversion program ended unexpectedly (signal %1: %2)</source>
        <translation>转换程序意外结束（信号 %1：%2）</translation>
    </message>
    <message>
        <source>cannot read the song list %1 (%2)</source>
        <translation>无法读取歌曲列表 %1（%2）</translation>
    </message>
    <message>
        <source>not a text file</source>
        <translation>不是文本文件</translation>
    </message>
    <message>
        <source>No task is selected!</source>
        <translation>没有选中任何任务！</translation>
    </message>
    <message>
        <source>Delete the task?</source>
        <translation>确定要删除任务？</translation>
    </message>
    <message>
        <source>Clear the list?</source>
        <translation>确定要清空列表？</translation>
    </message>
    <message>
        <source>Media files</source>
        <translation>媒体文件</translation>
    </message>
    <message>
        <source>About Cantora</source>
        <translation>关于 Cantora</translation>
    </message>
    <message>
        <source>Quorvel Song Converter, version %1</source>
        <translation>Quorvel歌曲转换工具，%1 版</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Video streams</source>
        <translation>视频流</translation>
    </message>
    <message>
        <source>Audio streams</source>
        <translation>音频流</translation>
    </message>
    <message>
        <source>Aspect ratio</source>
        <translation>视频比例</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Song Converter (Quorvel Software)</source>
        <translation>歌曲转换工具(Quorvel软件)</translation>
    </message>
    <message>
        <source>Cantora manual</source>
        <translation>Cantora 使用说明</translation>
    </message>
    <message>
        <source>Problems and suggestions</source>
        <translation>问题反馈与建议</translation>
    </message>
    <message>
        <source>This program converts to DVD and VCD only</source>
        <translation>本程序只支持DVD,VCD转换</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>添加</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清空</translation>
    </message>
    <message>
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>Video standard</source>
        <translation>视频制式</translation>
    </message>
    <message>
        <source>Encoding type</source>
        <translation>编码类型</translation>
    </message>
    <message>
        <source>Track mapping</source>
        <translation>音轨映射</translation>
    </message>
    <message>
        <source>Track 1-&gt;left;track 2-&gt;right</source>
        <translation>音轨1-&gt;左声道;音轨2-&gt;右声道</translation>
    </message>
    <message>
        <source>Track 1-&gt;right;track 2-&gt;left</source>
        <translation>音轨1-&gt;右声道;音轨2-&gt;左声道</translation>
    </message>
    <message>
        <source>Keep tracks</source>
        <translation>保持音轨</translation>
    </message>
    <message>
        <source>Singer on the left (found automatically)</source>
        <translation>原唱左声道(自动识别)</translation>
    </message>
    <message>
        <source>Singer on the right (found automatically)</source>
        <translation>原唱右声道(自动识别)</translation>
    </message>
    <message>
        <source>Output path:</source>
        <translation>输出路径:</translation>
    </message>
    <message>
        <source>Convert at once:</source>
        <translation>同时转换:</translation>
    </message>
    <message>
        <source>Even loudness</source>
        <translation>统一音量</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>开始</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>Current task:</source>
        <translation>当前任务:</translation>
    </message>
    <message>
        <source>All tasks:</source>
        <translation>总体任务:</translation>
    </message>
    <message>
        <source>&amp;About Cantora...</source>
        <translation>关于 Cantora(&amp;A)...</translation>
    </message>
    <message>
        <source>Files not added: %1

</source>
        <translation>以下 %1 个文件没有添加：

</translation>
    </message>
    <message>
        <source>
... and %1 more, see the details.</source>
        <translation>
……另有 %1 个，见详细信息。</translation>
    </message>
    <message>
        <source>Swap this song&apos;s tracks</source>
        <translation>交换本曲音轨</translation>
    </message>
    <message>
        <source>Really exit?</source>
        <translation>确实要退出吗?</translation>
    </message>
    <message>
        <source>Output file: %1</source>
        <translation>输出文件：%1</translation>
    </message>
    <message>
        <source>Tracks swapped</source>
        <translation>已交换音轨</translation>
    </message>
    <message>
        <source>%1 (%2);;All files (*)</source>
        <translation>%1 (%2);;所有文件 (*)</translation>
    </message>
    <message>
        <source>Batch over: %1 converted, %2 cut short, %3 failed</source>
        <translation>本批结束：%1 首已完成，%2 首已中断，%3 首失败</translation>
    </message>
    <message>
        <source>This program carries no manual.</source>
        <translation>本程序中没有附带使用说明。</translation>
    </message>
    <message>
        <source>Reporting a problem</source>
        <translation>问题反馈</translation>
    </message>
    <message>
        <source>File: %1
Status: %2
</source>
        <translation>文件：%1
状态：%2
</translation>
    </message>
    <message>
        <source>Reason: %1
</source>
        <translation>原因：%1
</translation>
    </message>
    <message>
        <source>
Conversion log:
</source>
        <translation>
转换日志：
</translation>
    </message>
    <message>
        <source>(no log)
</source>
        <translation>（没有日志）
</translation>
    </message>
    <message>
        <source>Task log - %1</source>
        <translation>任务日志 - %1</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>option --stall-timeout needs a number of seconds</source>
        <translation>选项 --stall-timeout 需要一个秒数</translation>
    </message>
    <message>
        <source>option --stall-timeout takes a whole number of seconds from 1 to %1, not &apos;%2&apos;</source>
        <translation>选项 --stall-timeout 需要 1 到 %1 之间的整数秒数，而不是“%2”</translation>
    </message>
    <message>
        <source>Stopping: the running songs finish shorter files, kept as cut short; the others are left. Ctrl+C three more times ends everything at once.</source>
        <translation>正在停止：正在转换的歌曲保存较短的文件（作为已中断保留），其余的留下不转。再按三次 Ctrl+C 立即结束一切。</translation>
    </message>
    <message>
        <source>The report file %1 is one of the songs; the songs convert without a report.</source>
        <translation>报告文件 %1 是要转换的歌曲之一；歌曲将不写报告地转换。</translation>
    </message>
    <message>
        <source>no progress for %1 s (the input stopped delivering data?)</source>
        <translation>%1 秒没有进展（输入不再提供数据？）</translation>
    </message>
    <message>
        <source>the conversion could not be checked</source>
        <translation>无法检查转换结果</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>不是普通文件</translation>
    </message>
    <message>
        <source>cannot write into the output folder %1: %2</source>
        <translation>无法写入输出文件夹 %1：%2</translation>
    </message>
    <message>
        <source>the song could be read only to %1 s: the file became shorter while it converted</source>
        <translation>歌曲只能读到 %1 秒：文件在转换期间变短了</translation>
    </message>
    <message>
        <source>the song was read only to %1 s: the engine stopped before its end</source>
        <translation>歌曲只读到 %1 秒：引擎在结尾之前停止了</translation>
    </message>
    <message>
        <source>the song could be read only to %1 s</source>
        <translation>歌曲只能读到 %1 秒</translation>
    </message>
    <message>
        <source>the song could be read only to %1 s: %2</source>
        <translation>歌曲只能读到 %1 秒：%2</translation>
    </message>
    <message>
        <source>nothing was written</source>
        <translation>没有写入任何内容</translation>
    </message>
    <message>
        <source>the output cannot be read back: %1</source>
        <translation>无法回读输出文件：%1</translation>
    </message>
    <message>
        <source>no picture in the output</source>
        <translation>输出中没有画面</translation>
    </message>
    <message>
        <source>no audio in the output</source>
        <translation>输出中没有音频</translation>
    </message>
    <message>
        <source>only %1 of %2 audio tracks in the output</source>
        <translation>输出中只有 %2 条音轨中的 %1 条</translation>
    </message>
    <message>
        <source>stopped before a whole picture was written; nothing kept</source>
        <translation>在写出一幅完整画面之前已停止；未保留任何文件</translation>
    </message>
    <message>
        <source>Singer: track %1</source>
        <translation>原唱：音轨 %1</translation>
    </message>
    <message>
        <source>Singer&apos;s track not found, track %1 on the side chosen for the singer</source>
        <translation>未识别原唱，音轨 %1 放在所选的原唱声道</translation>
    </message>
    <message>
        <source>%1, singer on track %2</source>
        <translation>%1，原唱在音轨 %2</translation>
    </message>
    <message>
        <source>%1, singer&apos;s track not found</source>
        <translation>%1，未识别原唱</translation>
    </message>
    <message>
        <source>tracks swapped, track %1 there</source>
        <translation>已交换音轨，该声道为音轨 %1</translation>
    </message>
    <message>
        <source>%1, %2 without the singer&apos;s track found: track 1 on the side chosen for the singer, track 2 for the %3 whose tracks were swapped</source>
        <translation>%1，%2 首未识别原唱：音轨 1 放在所选的原唱声道，已交换音轨的 %3 首为音轨 2</translation>
    </message>
    <message>
        <source>%1, %2 without the singer&apos;s track found: track 1 on the side chosen for the singer</source>
        <translation>%1，%2 首未识别原唱：音轨 1 放在所选的原唱声道</translation>
    </message>
    <message>
        <source>Skipped</source>
        <translation>已跳过</translation>
    </message>
    <message>
        <source>the report %1 would replace the song %2</source>
        <translation>报告 %1 会覆盖歌曲 %2</translation>
    </message>
    <message>
        <source>the report %1 would replace the output %2</source>
        <translation>报告 %1 会覆盖输出文件 %2</translation>
    </message>
    <message>
        <source>no report file given</source>
        <translation>没有给出报告文件</translation>
    </message>
    <message>
        <source>cannot write the report %1: %2</source>
        <translation>无法写入报告 %1：%2</translation>
    </message>
    <message>
        <source>Analysing</source>
        <translation>分析中</translation>
    </message>
    <message>
        <source>cannot read the folder %1 (%2)</source>
        <translation>无法读取文件夹 %1（%2）</translation>
    </message>
    <message>
        <source>no songs (.mpg, .mpeg, .vob, .dat) in the folder %1</source>
        <translation>文件夹 %1 中没有歌曲（.mpg、.mpeg、.vob、.dat）</translation>
    </message>
    <message>
        <source>Usage: cantora-batch [OPTION]... --output DIR FILE...
       cantora-batch [OPTION]... --output DIR --from LIST [FILE...]
       cantora-batch --list FILE...
Converts MPEG-1/MPEG-2 karaoke songs into VCD or DVD program streams: one
output per song, with the song&apos;s file name, in the output folder.

A FILE (or a line of a LIST) that is a folder stands for every song under it,
sub-folders included, in natural name order (2 before 10): the files ending
in .mpg, .mpeg, .vob or .dat, in any case. Hidden entries, other files, the
output folder and links back into a folder already searched are passed
over; a folder that cannot be read, or holds no song, is named on standard
error and the batch goes on. A song given twice (the same file by the same
path, once links are followed) is taken once.

  --standard pal|ntsc      video standard (default pal)
  --type vcd|dvd           encoding type (default vcd)
  --aspect 4:3|16:9        display aspect (default 4:3)
  --tracks left-right|right-left|keep|vocal-left|vocal-right
                           left-right: track 1 on the left channel and track 2
                           on the right (default); right-left: the reverse;
                           keep: copy the audio tracks unchanged, except on a
                           VCD: a lone track that is not MP2 at 44100 Hz is
                           coded to it, and two or more tracks are all coded
                           to MP2 sharing 224 kbit/s, what its multiplex holds
                           beside the picture; vocal-left, vocal-right: the
                           track with the singer, found in each song, on that
                           side (track 1 when unsure)
  --loudness LUFS          bring every song to this loudness (-40 to -5, such as
                           -16), measured per song before converting: one gain
                           for all its tracks, peaks held below -1 dBTP; kept
                           tracks are coded again to change their level.
                           Merged tracks are measured channel by channel, each
                           as if played on both speakers; the loudest sets the
                           gain
  --output DIR             output folder (needed except with --list); when
                           converting, a missing one is made (with the folders
                           above it) and standard error says so
  --from LIST              also convert the songs listed in the file LIST, one
                           path a line (UTF-8; relative paths from the current
                           folder), after the FILEs; may be given again. Each
                           list is read once: --from /dev/stdin and named
                           pipes work. Lines beginning with # are comments:
                           list a song named #x as ./#x
  --shard K/N              take only every N-th song, starting with the K-th
                           (1 &lt;= K &lt;= N), to share one list among N machines;
                           output names stay those of the whole list, so all
                           shards may write into one folder
  --swap SONG              the song SONG (one of the songs to convert) has its
                           first two tracks the other way round: they change
                           sides (or places, with keep) from what --tracks
                           would give; may be given again
  --swap-from LIST         --swap for each song listed in LIST, one a line
  --jobs N                 convert N songs at once, 1 to 64 (default: the CPUs
                           this process may use, at most 8)
  --stall-timeout S        end a song whose engine process sends neither
                           progress nor log for S seconds, 1 to 86400
                           (default 120; the clock stops while the batch is
                           paused or suspended with Ctrl+Z): it fails with
                           &quot;no progress for S s (the input stopped
                           delivering data?)&quot;
  --skip-existing          leave alone each song whose output name in the
                           output folder already holds the whole song: MPEG
                           video and audio, at least as long as the song less
                           2 %; any other file there is converted over. Such
                           songs count as skipped, not failed
  --report FILE            once the batch ends, write FILE: CSV in UTF-8, a
                           header and a row per song (refused ones last):
                           input, output, status (converted, skipped, failed,
                           cut short, not converted, refused), reason, song
                           length and time taken in seconds, singer&apos;s track
                           found (first, second, unknown or —), loudness gain
                           in dB (or —). FILE may not be a song or an output
  --no-confine             run each song&apos;s engine process and the reader
                           unconfined, for diagnosis: no system call filter,
                           no file access rules, no memory or file size
                           limits (as CANTORA_NO_CONFINE=1 does, for the
                           window too)
  --list                   probe the files and print the task table, one line
                           per accepted file: #, video streams, audio streams,
                           aspect, path, status, output name, separated by tabs
  --dry-run                print each task&apos;s engine arguments, separated by
                           tabs; convert nothing. Songs whose singer&apos;s track
                           or loudness must be found are analysed first, each
                           finding on a line of its own before the arguments:
                           &apos;# SONG: vocal: ...&apos; or &apos;# SONG: loudness: ...&apos;
  --help                   show this help
  --version                show the version

Without --list or --dry-run the songs are converted, --jobs at a time, each
in an engine process of its own, with a bar for the song that started first
and one for the batch (plain progress lines when standard output is not a
terminal) and a summary at the end.

Songs are strangers&apos; files: this program never reads one itself. Probing and
the check of each written file run in confined readers, each written file
in a fresh one.
A song&apos;s engine process holds its song, its output file and its pipes only:
it may not create, rename or remove files, reach the network, run programs,
start processes, signal others or type into a terminal. Naming files is the
batch&apos;s job, in the output folder it opened at the start.

A song&apos;s own name in the output folder only ever holds a complete
conversion, read back and checked by the reader. While it converts, a song
is written under a hidden temporary name in the output folder,
&quot;.cantora-PID-XXXXXX-HOST.part&quot;, removed when the song fails or is cut
short; a song whose input cannot be read to its end fails, and an earlier
file of its name stays as it was.

Ctrl+C, the first three times, stops the running songs: each finishes a
shorter file, kept as &quot;NAME (cut short).EXT&quot; (&quot;NAME (cut short 2).EXT&quot;,
...) beside its own name, never under it, and only when it holds at least
one whole picture; the songs not started are left. The fourth Ctrl+C ends
everything at once: the songs&apos; processes are killed and their unfinished
files removed. Ctrl+Z pauses the running songs and suspends the batch; fg
resumes them. A closed standard output or error (cantora-batch ... | head)
stops the same way: nothing more starts, exit status 1.

Every rejected file is named on standard error with the reason.
Exit status: 0 every file accepted (and, when converting, converted or
skipped, and the report written); 1 some file rejected, failed or not
reached, a folder unreadable or without songs, or the report not written;
2 usage error, an output folder that cannot be made (or, in a dry run,
is missing), or a report file that is a song or an output.
</source>
        <translation>用法：cantora-batch [选项]... --output 文件夹 文件...
      cantora-batch [选项]... --output 文件夹 --from 列表 [文件...]
      cantora-batch --list 文件...
把 MPEG-1/MPEG-2 卡拉OK歌曲转换为 VCD 或 DVD 节目流：每首歌曲一个输出文件，
与歌曲同名，放在输出文件夹中。

是文件夹的“文件”（或“列表”中的一行）代表其下的所有歌曲，包括子文件夹，
按自然名称顺序（2 在 10 之前）：文件名以 .mpg、.mpeg、.vob 或 .dat 结尾的
文件，不分大小写。隐藏项、其他文件、输出文件夹以及指回已搜索文件夹的链接都被
跳过；无法读取或没有歌曲的文件夹会在标准错误上列出，整批继续。给出两次的歌曲
（解析链接后路径相同的同一文件）只取一次。

  --standard pal|ntsc      视频制式（默认 pal）
  --type vcd|dvd           编码类型（默认 vcd）
  --aspect 4:3|16:9        视频比例（默认 4:3）
  --tracks left-right|right-left|keep|vocal-left|vocal-right
                           left-right：音轨1-&gt;左声道，音轨2-&gt;右声道（默认）；
                           right-left：反之；keep：音轨原样保留，VCD 除外：
                           单条不是 44100 Hz MP2 的音轨编码为该格式，两条或
                           更多音轨全部重新编码为 MP2，共用 224 kbit/s，即
                           VCD 复用流在画面之外所能容纳的；vocal-left、
                           vocal-right：在每首歌曲中识别出的原唱音轨放在这一侧
                           （无法识别时为音轨1）
  --loudness LUFS          把每首歌曲统一到这个响度（-40 到 -5，例如 -16），
                           转换前逐首测量：所有音轨用同一增益，峰值保持在
                           -1 dBTP 以下；保持的音轨会重新编码以改变音量。
                           合并的音轨逐个声道测量，每个声道都按在两只音箱上
                           同时播放计算；最响的决定增益
  --output 文件夹          输出文件夹（除 --list 外必须给出）；转换时，不存在的
                           输出文件夹会被创建（连同其上层文件夹），并在标准错误
                           上说明
  --from 列表              另外转换列表文件中列出的歌曲，每行一个路径（UTF-8；
                           相对路径从当前文件夹算起），排在“文件”之后；
                           可多次给出。每个列表只读一次：--from /dev/stdin
                           和命名管道都可以用。以 # 开头的行是注释：
                           名为 #x 的歌曲写作 ./#x
  --shard K/N              只取每 N 首中的第 K 首（1 &lt;= K &lt;= N），让 N 台机器
                           分担同一列表；输出文件名仍按整个列表决定，所以
                           各分片可以写入同一个文件夹
  --swap 歌曲              这首歌曲（要转换的歌曲之一）的前两条音轨方向相反：
                           在 --tracks 的结果上交换左右（keep 时交换位置）；
                           可多次给出
  --swap-from 列表         对列表中的每首歌曲使用 --swap，每行一首
  --jobs N                 同时转换 N 首歌曲，1 到 64（默认：本进程可用的
                           CPU 数，最多 8）
  --stall-timeout S        歌曲的引擎进程 S 秒内既无进度也无日志时结束它，
                           1 到 86400（默认 120；整批暂停或用 Ctrl+Z 挂起时
                           不计时）：该歌曲失败，原因为“S 秒没有进展（输入
                           不再提供数据？）”
  --skip-existing          输出文件夹中歌曲的输出文件名下已有完整歌曲时不再转换：
                           有 MPEG 视频和音频，长度至少为歌曲长度减 2 %；该名下
                           的其他文件照常覆盖转换。这样的歌曲计为已跳过，不算失败
  --report 文件            整批结束后写出该文件：UTF-8 的 CSV，一行表头，每首歌曲
                           一行（被拒绝的排在最后）：输入、输出、状态（converted、
                           skipped、failed、cut short、not converted、refused）、
                           原因、歌曲长度和所用时间（秒）、识别出的原唱音轨（first、
                           second、unknown 或 —）、响度增益 dB（或 —）。该文件不能
                           是歌曲或输出文件
  --no-confine             不加限制地运行每首歌曲的引擎进程和读取进程，用于
                           诊断：不过滤系统调用，不限制文件访问，不限制内存和
                           文件大小（与 CANTORA_NO_CONFINE=1 相同，对窗口程序
                           也有效）
  --list                   检查文件并打印任务表，每个接受的文件一行：#、视频流、
                           音频流、视频比例、路径、状态、输出文件名，以制表符分隔
  --dry-run                打印每个任务的引擎参数，以制表符分隔；不转换。需要
                           识别原唱或测量响度的歌曲先分析，每项结果单独一行，
                           在参数之前：&apos;# 歌曲: vocal: ...&apos; 或
                           &apos;# 歌曲: loudness: ...&apos;
  --help                   显示本帮助
  --version                显示版本

不带 --list 或 --dry-run 时转换歌曲，每次 --jobs 首，每首在自己的引擎进程中，
一个进度条跟随最先开始的歌曲，一个跟随整批（标准输出不是终端时改为逐行进度），
最后给出总结。

歌曲文件来自他人：本程序自己从不读取歌曲内容。检查歌曲和检查每个写出的文件都在
受限的读取进程中进行，每个写出的文件都由一个全新的进程检查。歌曲的引擎进程只持有它的歌曲、它的
输出文件和它的管道：不能创建、改名或删除文件，不能联网，不能运行程序，不能创建
进程，不能向其他进程发信号，也不能向终端输入。文件命名由批处理负责，在它开始时
打开的输出文件夹中进行。

输出文件夹中歌曲自己的文件名只用于完整的、经读取进程回读检查的转换结果。转换期间，
歌曲写入输出文件夹中的隐藏临时文件“.cantora-PID-XXXXXX-HOST.part”，歌曲
失败或被中断时删除；输入无法读到结尾的歌曲判为失败，同名旧文件保持原样。

Ctrl+C 的前三次停止正在转换的歌曲：每首保存一个较短的文件，命名为
“名称 (cut short).扩展名”（“名称 (cut short 2).扩展名”……），放在歌曲自己的
文件名旁边，绝不占用它，并且只在其中至少有一幅完整画面时保留；尚未开始的歌曲
留下不转。第四次 Ctrl+C 立即结束一切：歌曲进程被终止，未完成的文件被删除。
Ctrl+Z 暂停正在转换的歌曲并挂起本程序；fg 让它们继续。标准输出或标准错误被
关闭（cantora-batch ... | head）时同样停止：不再开始新的歌曲，退出状态为 1。

每个被拒绝的文件都会在标准错误上列出，并附原因。
退出状态：0 所有文件都被接受（转换时：都已转换或跳过，且报告已写出）；
1 有文件被拒绝、失败或未转换，有文件夹无法读取或没有歌曲，或报告未能写出；
2 用法错误、输出文件夹无法创建（试运行时：不存在），或报告文件是某首歌曲或
某个输出文件。
</translation>
    </message>
    <message>
        <source>option --report needs a file</source>
        <translation>选项 --report 需要一个文件</translation>
    </message>
    <message>
        <source>the report file name is not valid UTF-8</source>
        <translation>报告文件名不是有效的 UTF-8</translation>
    </message>
    <message>
        <source>--report reports a conversion: not with %1</source>
        <translation>--report 报告的是转换：不能与 %1 同用</translation>
    </message>
    <message>
        <source>analysing</source>
        <translation>分析中</translation>
    </message>
    <message>
        <source>%1 (analysing)</source>
        <translation>%1（分析中）</translation>
    </message>
    <message>
        <source>skipped: its output name already holds the whole song</source>
        <translation>已跳过：输出文件名下已有完整歌曲</translation>
    </message>
    <message>
        <source>the folder of the report %1 does not exist</source>
        <translation>报告 %1 所在的文件夹不存在</translation>
    </message>
    <message>
        <source>%1 (%2 skipped as converted before, %3 cut short, %4 failed) in %5</source>
        <translation>%1，%2 首以前已转换而跳过，%3 首已中断，%4 首失败，用时 %5</translation>
    </message>
    <message>
        <source>Report written to %1.</source>
        <translation>报告已写入 %1。</translation>
    </message>
    <message>
        <source>Add folder</source>
        <translation>添加文件夹</translation>
    </message>
    <message>
        <source>Delete the %1 selected tasks?</source>
        <translation>确定要删除选中的 %1 个任务？</translation>
    </message>
    <message>
        <source>Song</source>
        <translation>歌曲</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>浏览…</translation>
    </message>
    <message>
        <source>Skip songs already converted</source>
        <translation>跳过已转换的歌曲</translation>
    </message>
    <message>
        <source>Save report...</source>
        <translation>保存报告…</translation>
    </message>
    <message>
        <source>Output path</source>
        <translation>输出路径</translation>
    </message>
    <message>
        <source>Save report</source>
        <translation>保存报告</translation>
    </message>
    <message>
        <source>Reports (*.csv)</source>
        <translation>报告 (*.csv)</translation>
    </message>
    <message>
        <source>The report could not be written: %1</source>
        <translation>无法写入报告：%1</translation>
    </message>
    <message>
        <source>already in the list</source>
        <translation>已在列表中</translation>
    </message>
    <message>
        <source>folder cannot be read</source>
        <translation>无法读取文件夹</translation>
    </message>
    <message>
        <source>Looking for songs...</source>
        <translation>正在查找歌曲…</translation>
    </message>
    <message>
        <source>Reading %1 / %2 songs...</source>
        <translation>正在读取 %1 / %2 首…</translation>
    </message>
    <message>
        <source>Conversion starts once every song is read.</source>
        <translation>读完后开始转换。</translation>
    </message>
    <message>
        <source>%1, %2 skipped as converted before</source>
        <translation>%1，%2 首以前已转换而跳过</translation>
    </message>
    <message>
        <source>the song was analysed but not converted</source>
        <translation>歌曲已分析，但未转换</translation>
    </message>
    <message>
        <source>Copyright © 2026 Quorvel Software.</source>
        <translation>版权所有 © 2026 Quorvel软件。</translation>
    </message>
    <message>
        <source>Cantora is free software under the GNU GPL, version 2 or later, with NO WARRANTY.</source>
        <translation>Cantora 是自由软件，依照 GNU GPL 第 2 版或更高版本发布，不提供任何担保。</translation>
    </message>
    <message>
        <source>No such file or directory</source>
        <translation>没有那个文件或目录</translation>
    </message>
    <message>
        <source>Permission denied</source>
        <translation>权限不足</translation>
    </message>
    <message>
        <source>Operation not permitted</source>
        <translation>不允许的操作</translation>
    </message>
    <message>
        <source>No space left on device</source>
        <translation>设备上没有剩余空间</translation>
    </message>
    <message>
        <source>Disk quota exceeded</source>
        <translation>超出磁盘配额</translation>
    </message>
    <message>
        <source>Read-only file system</source>
        <translation>只读文件系统</translation>
    </message>
    <message>
        <source>File name too long</source>
        <translation>文件名过长</translation>
    </message>
    <message>
        <source>Input/output error</source>
        <translation>输入/输出错误</translation>
    </message>
    <message>
        <source>Is a directory</source>
        <translation>是一个文件夹</translation>
    </message>
    <message>
        <source>Not a directory</source>
        <translation>不是文件夹</translation>
    </message>
    <message>
        <source>File exists</source>
        <translation>文件已存在</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>文件过大</translation>
    </message>
    <message>
        <source>Cannot allocate memory</source>
        <translation>内存不足</translation>
    </message>
    <message>
        <source>Invalid argument</source>
        <translation>无效的参数</translation>
    </message>
    <message>
        <source>Too many open files</source>
        <translation>打开的文件过多</translation>
    </message>
    <message>
        <source>Too many levels of symbolic links</source>
        <translation>符号链接的层数过多</translation>
    </message>
    <message>
        <source>No such device or address</source>
        <translation>没有那个设备或地址</translation>
    </message>
    <message>
        <source>Device or resource busy</source>
        <translation>设备或资源忙</translation>
    </message>
    <message>
        <source>Broken pipe</source>
        <translation>管道已断开</translation>
    </message>
    <message>
        <source>Text file busy</source>
        <translation>文件正在使用</translation>
    </message>
    <message>
        <source>Invalid data found when processing input</source>
        <translation>处理输入时发现无效数据</translation>
    </message>
    <message>
        <source>End of file</source>
        <translation>文件已结束</translation>
    </message>
    <message>
        <source>Decoder not found</source>
        <translation>找不到解码器</translation>
    </message>
    <message>
        <source>Encoder not found</source>
        <translation>找不到编码器</translation>
    </message>
    <message>
        <source>Demuxer not found</source>
        <translation>找不到解复用器</translation>
    </message>
    <message>
        <source>Muxer not found</source>
        <translation>找不到复用器</translation>
    </message>
    <message>
        <source>Stream not found</source>
        <translation>找不到流</translation>
    </message>
    <message>
        <source>Option not found</source>
        <translation>找不到选项</translation>
    </message>
    <message>
        <source>Filter not found</source>
        <translation>找不到滤镜</translation>
    </message>
    <message>
        <source>Unknown error occurred</source>
        <translation>发生未知错误</translation>
    </message>
    <message>
        <source>Generic error in an external library</source>
        <translation>外部库出错</translation>
    </message>
    <message>
        <source>Internal bug, should not have happened</source>
        <translation>内部错误，本不应发生</translation>
    </message>
    <message>
        <source>yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>no</source>
        <translation>否</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>Cantora problem report</source>
        <translation>Cantora 问题报告</translation>
    </message>
    <message>
        <source>Cantora version: %1</source>
        <translation>Cantora 版本：%1</translation>
    </message>
    <message>
        <source>System: %1</source>
        <translation>系统：%1</translation>
    </message>
    <message>
        <source>Kernel: %1</source>
        <translation>内核：%1</translation>
    </message>
    <message>
        <source>Qt: %1</source>
        <translation>Qt：%1</translation>
    </message>
    <message>
        <source>Media libraries: %1</source>
        <translation>媒体库：%1</translation>
    </message>
    <message>
        <source>Choices of the last batch:</source>
        <translation>上一批的选项：</translation>
    </message>
    <message>
        <source>Choices (no batch has run yet):</source>
        <translation>选项（尚未转换过）：</translation>
    </message>
    <message>
        <source>%1 LUFS</source>
        <translation>%1 LUFS</translation>
    </message>
    <message>
        <source>as the songs are</source>
        <translation>保持原样</translation>
    </message>
    <message>
        <source>Loudness</source>
        <translation>音量</translation>
    </message>
    <message>
        <source>Songs converted at once</source>
        <translation>同时转换</translation>
    </message>
    <message>
        <source>Output folder</source>
        <translation>输出文件夹</translation>
    </message>
    <message>
        <source>File: %1</source>
        <translation>文件：%1</translation>
    </message>
    <message>
        <source>Status: %1</source>
        <translation>状态：%1</translation>
    </message>
    <message>
        <source>Reason: %1</source>
        <translation>原因：%1</translation>
    </message>
    <message>
        <source>Log:</source>
        <translation>日志：</translation>
    </message>
    <message>
        <source>(no log)</source>
        <translation>（无日志）</translation>
    </message>
    <message>
        <source>Songs that failed or were cut short: %1</source>
        <translation>失败或被中断的歌曲：%1 首</translation>
    </message>
    <message>
        <source>No song failed or was cut short.</source>
        <translation>没有失败或被中断的歌曲。</translation>
    </message>
    <message>
        <source>the file name is not valid UTF-8</source>
        <translation>文件名不是有效的 UTF-8</translation>
    </message>
    <message>
        <source>cannot make the output folder %1: %2</source>
        <translation>无法创建输出文件夹 %1：%2</translation>
    </message>
    <message>
        <source>created the output folder %1</source>
        <translation>已创建输出文件夹 %1</translation>
    </message>
    <message>
        <source>cantora needs a graphical display; on a terminal use cantora-batch</source>
        <translation>cantora 需要图形显示环境；在终端上请使用 cantora-batch</translation>
    </message>
    <message>
        <source>Save the problem report</source>
        <translation>保存问题报告</translation>
    </message>
    <message>
        <source>Text files (*.txt)</source>
        <translation>文本文件 (*.txt)</translation>
    </message>
    <message>
        <source>The problem report could not be saved as %1: %2</source>
        <translation>问题报告无法保存为 %1：%2</translation>
    </message>
    <message>
        <source>For a problem or a suggestion, copy this report or save it as a file and send it, with a few words on what you did and what you expected, to whoever looks after Cantora for you. It holds your system, the choices of the batch, and each song that failed or was cut short with its reason and its log; a short piece of such a song helps even more.</source>
        <translation>遇到问题或有建议时，请复制这份报告或把它保存为文件，连同几句说明（做了什么、预期是什么）发给为您维护 Cantora 的人。报告包含您的系统、这一批的选项，以及每首失败或被中断的歌曲及其原因和日志；附上这类歌曲的一小段会更有帮助。</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>Save...</source>
        <translation>保存…</translation>
    </message>
    <message>
        <source>the output grew past its limit</source>
        <translation>输出文件超过了大小上限</translation>
    </message>
    <message>
        <source>the song needed more memory than allowed (%1)</source>
        <translation>这首歌曲需要的内存超过了允许的上限（%1）</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 分钟</translation>
    </message>
    <message>
        <source>the output folder %1 is no longer the folder the batch started with (removed, renamed or unmounted?)</source>
        <translation>输出文件夹 %1 已不是批处理开始时的那个文件夹（被删除、改名或卸载？）</translation>
    </message>
    <message>
        <source>no progress for %1 s, though its process still answered: ended</source>
        <translation>%1 秒没有进展，尽管其进程仍有回应：已结束</translation>
    </message>
    <message>
        <source>still converting after %1, three times the song&apos;s length and %2 more: ended</source>
        <translation>转换已超过 %1（歌曲时长的三倍再加 %2）：已结束</translation>
    </message>
    <message>
        <source>cannot open the output folder %1: %2</source>
        <translation>无法打开输出文件夹 %1：%2</translation>
    </message>
    <message>
        <source>cannot be read safely (%1)</source>
        <translation>无法安全读取（%1）</translation>
    </message>
    <message>
        <source>%1, as %2 (the output disk cannot hold its name)</source>
        <translation>%1，保存为 %2（输出磁盘不能使用原名）</translation>
    </message>
</context>
</TS>
