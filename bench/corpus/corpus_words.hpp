/*
 * Supplies the raw vocabulary from which torrent names can be put together: plain words, personal
 * names, title fragments by script and short tags. Each pool is one NUL-terminated string literal
 * reached through a constant pointer, so there is no parsed table and no stored count, and a
 * reader has to split the text at the spaces to get at single entries. The pools hold no mutable
 * state, so the threads that generate chunks can read them at the same time without locking.
 * Because a seed and index must keep giving the same torrent, adding, removing or reordering
 * entries can change corpora that were generated earlier.
 */
#pragma once

// Word pools of the corpus generator, embedded so that a corpus never depends on files of the machine.
// Entries are separated by single spaces. No entry may hold a word the category classifier reacts to (adult
// words, "xxx", "game", "games", "gog", "album", "soundtrack", "discography", "audiobook", "narrated",
// "season", "audio"): the generator adds those itself where a category needs them.

namespace qb::corpus_words {

// Adjacent literals are glued together by the compiler with nothing in between, so every row but
// the last ends in a space. Without it, "country problem" and "hand part" would meet as the single
// entry "problemhand". The last row has no trailing space, which would leave an empty entry for a
// splitter that doesn't skip them. Some words occur more than once, such as "city", "paper" and
// "ghost"; each occurrence is an entry of its own, so a uniform pick by position would favour
// them. Words like "movie", "book" and "music" are allowed because they aren't on the forbidden
// list above.
inline constexpr const char* english =
    "time year people way day man thing woman life child world school state family student group country problem "
    "hand part place case week company system program question work number night point home water room mother "
    "area money story fact month lot right study book eye job word business issue side kind head house service "
    "friend father power hour line end member law car city community name team minute idea kid body information "
    "back parent face level office door health person art war history party result change morning reason girl "
    "guy moment air teacher force education foot boy age policy process music market sense nation plan college "
    "interest death experience effect class control care field role effort rate heart leader light voice wife "
    "police mind price report decision son view town road arm difference value building action model society "
    "position player record paper space ground form event matter center couple site project activity star table "
    "court oil situation cost industry figure street image phone data picture practice piece land product doctor "
    "wall patient worker news test movie north love support technology step baby computer type attention film "
    "tree source organization hair window evidence population river shadow silent dark golden winter summer "
    "spring autumn fire storm ocean moon sun king queen ghost dream stone iron glass silver crimson wild lost last "
    "first broken hidden secret forgotten eternal frozen burning falling rising midnight dawn twilight empire "
    "kingdom legend hero warrior hunter dragon wolf raven eagle tiger lion snake spider angel devil demon witch "
    "wizard knight soldier pirate captain detective agent spy stranger journey path bridge tower castle island "
    "forest mountain valley desert garden mirror letter song dance soul memory promise truth lie hope fear rage "
    "silence thunder rain snow wind sky planet earth heaven paradise edge zero black white red blue green grey "
    "orange purple yellow little big great small young old new good bad long short high low deep cold hot warm "
    "bright quiet loud sweet bitter strange perfect final lucky happy sad lonely brave free open hollow sacred "
    "savage royal ancient modern electric atomic cosmic crystal diamond emerald velvet paper copper steel marble "
    "amber ivory scarlet violet azure neon northern southern eastern western city harbor station train ship "
    "plane rocket engine machine robot signal code cipher key lock chain wheel circle square triangle arrow "
    "sword shield crown throne tomb temple church chapel palace prison school library museum theater circus "
    "carnival festival market bazaar village farm ranch cabin cottage tavern hotel motel diner kitchen bedroom "
    "attic basement cellar garage yard fence gate tunnel cave canyon cliff shore beach coast bay lake pond "
    "stream creek spring well fountain flood wave tide current storm cloud fog mist frost ice flame spark ember "
    "ash smoke dust sand salt honey sugar bread wine whiskey coffee tea milk apple cherry lemon orange peach plum "
    "rose lily daisy orchid lotus ivy oak pine maple willow cedar birch fox bear deer horse rabbit mouse cat dog "
    "owl crow swan dove hawk falcon shark whale dolphin octopus turtle frog butterfly bee ant beetle moth "
    "brother sister daughter uncle aunt cousin neighbor teacher preacher sheriff judge lawyer banker farmer "
    "sailor miner pilot driver runner dancer singer painter writer poet thief liar saint sinner prophet monk "
    "priest emperor prince princess duke baron lord lady gentleman outlaw rebel nomad pilgrim traveler survivor "
    "witness victim suspect hostage prisoner ally enemy rival partner lover husband bride groom orphan widow "
    "chase escape rescue return revenge betrayal redemption awakening reckoning beginning ending origin fall "
    "rise flight descent crossing passage voyage quest mission operation protocol project experiment theory "
    "equation formula element matter energy gravity motion velocity horizon frontier border boundary limit "
    "threshold chapter verse chorus melody harmony rhythm echo whisper scream laughter tears smile kiss embrace "
    "touch glance gaze vision sight sound taste scent breath pulse heartbeat blood bone skin flesh spirit ghost "
    "phantom shade specter wraith monster beast creature giant dwarf elf troll goblin titan golem vampire "
    "zombie alien invader stranger visitor guest host keeper guardian watcher seeker finder maker breaker "
    "walker rider runner fighter drifter dreamer believer wanderer";

// Mixes ASCII names with accented Latin, Cyrillic, Han and Hangul ones, so byte length and
// character count differ: in UTF-8 "Zoe" takes 3 bytes and "Zoë" takes 4. Both spellings are kept
// as separate entries, as are "Chloe" and "Chloé", and they become equal only where accents are
// folded away. Splitting at the space byte stays correct, since UTF-8 never uses a byte below 0x80
// inside a multi-byte character.
inline constexpr const char* first_names =
    "James Mary John Patricia Robert Jennifer Michael Linda William Elizabeth David Barbara Richard Susan Joseph "
    "Jessica Thomas Sarah Charles Karen Daniel Nancy Matthew Lisa Anthony Betty Mark Margaret Donald Sandra Paul "
    "Ashley Steven Emily Andrew Donna Kenneth Michelle Joshua Carol Kevin Amanda Brian Melissa George Deborah "
    "Oliver Amelia Jack Isla Harry Ava Noah Mia Leo Chloe Oscar Grace Lucas Ella Ethan Sophie Liam Zoe Aiden Nora "
    "José Zoë Chloé Søren Björn Håkon Łukasz Agnieszka François Élodie Jürgen Renée Ñico Şule Ángel Iñaki Antonín "
    "Иван Анна Дмитрий Ольга Сергей Наталья Алексей Мария 太郎 花子 健一 美咲 伟 芳 민준 서연";

// Holds 93 entries against 99 in first_names, and the scripts don't line up by position, so one
// index can't serve both pools; each needs a bound taken from its own entry count. "Garcia" and
// "García" are two distinct entries.
inline constexpr const char* last_names =
    "Smith Johnson Williams Brown Jones Garcia Miller Davis Rodriguez Martinez Hernandez Lopez Gonzalez Wilson "
    "Anderson Taylor Moore Jackson Martin Lee Perez Thompson White Harris Sanchez Clark Ramirez Lewis Robinson "
    "Walker Young Allen King Wright Scott Torres Nguyen Hill Flores Green Adams Nelson Baker Hall Rivera Campbell "
    "Mitchell Carter Roberts Turner Phillips Parker Evans Edwards Collins Stewart Morris Murphy Cook Rogers Reed "
    "Müller Schröder Brontë García Núñez Peña Öztürk Łukasiewicz Kowalski Novák Dvořák Åberg Lindqvist Sørensen "
    "Fontaine Lefèvre Gonçalves Conceição Иванов Петрова Смирнов Волкова 田中 佐藤 鈴木 高橋 王 李 张 김 박 이";

// Title fragments in other scripts; cjk and hangul entries are joined without or with spaces as their
// languages write them.
inline constexpr const char* accented =
    "café résumé naïve élan garçon château forêt rêve étoile cœur lumière été hiver fraîche señor niño mañana "
    "corazón canción ciudad árbol música pequeño über schön Mädchen Straße Brücke Größe Märchen Glück São João "
    "ação coração Łódź źródło żółw gęś Kraków příběh čas Øresund Ærø fjäril smörgås İstanbul güneş çiçek şehir "
    "déjà vu fiancée crème brûlée jalapeño piñata façade soirée noël año señorita días corazón düsseldorf "
    "ångest sømand höhle lágrimas canção";

// Mostly Russian words, with Ukrainian ones in the last row whose "і" and "ї" lie outside the
// Russian alphabet. Capitalised entries give case folding beyond ASCII something to work on.
// Letters take two bytes each in UTF-8, so "Дом" is 6 bytes long. "Война" is listed twice.
inline constexpr const char* cyrillic =
    "Москва Война Мир Брат Сестра Ночь День Зима Лето Солнце Луна Любовь Дорога Дом Город Река Море Звезда Тайна "
    "Жизнь Судьба Огонь Белый Чёрный Красный Последний Первый Новый Старый Тихий Дон Мастер Маргарита Идиот Герой "
    "Время Слово Песня Сказка Птица Лес Поле Ветер Снег Небо Сердце Память Путь Остров Берег Утро Вечер Война "
    "Київ Україна Мрія Світло Зоря";

// The spaces here only separate entries and aren't part of a title. Entries such as "最後の" and "青い"
// are modifiers that lead into a noun: "最後の" followed by "夢" reads "最後の夢". Japanese and Chinese
// words share the pool, so a title drawn from it can mix both. Each character takes three bytes in
// UTF-8, making "東京" 6 bytes.
inline constexpr const char* cjk =
    "東京 大阪 京都 夏 冬 春 秋 月 星 空 海 山 川 花 風 雨 雪 夜 朝 光 影 夢 愛 心 恋 君 僕 私 物語 伝説 旅 約束 "
    "未来 記憶 世界 学園 魔法 少女 少年 天使 青春 冒険 歌 猫 犬 龍 剣 王 国 城 森 北京 上海 香港 台北 电影 故事 "
    "时间 人生 江湖 武侠 天下 英雄 红楼梦 西游记 进击 巨人 鬼 刃 炎 青い 赤い 白い 黒い 小さな 大きな 最後の "
    "君の 僕の 銀河 鉄道 東方 幻想 郷 宇宙 戦艦";

// Kept apart from cjk because the joining rule differs; moving these words there would run them
// together without the spaces Korean puts between words.
inline constexpr const char* hangul =
    "사랑 서울 부산 바다 하늘 별 꿈 시간 사람 친구 가족 여름 겨울 봄 가을 노래 이야기 비밀 기억 세상 우리 "
    "마지막 첫 눈물 바람";

// Several entries end in the final sigma "ς", as "φως" does. Upper-casing turns it into "Σ", whose
// simple lower-case form is "σ", so a round trip through upper case needn't restore the original
// bytes.
inline constexpr const char* greek = "Αθήνα θάλασσα ήλιος φως νύχτα αγάπη ιστορία δρόμος καρδιά όνειρο";

// Stored in reading order, though editors that apply right-to-left layout show the first entry,
// "القاهرة", at the right end. A word appended to the string therefore appears at the left.
inline constexpr const char* arabic = "القاهرة حب ليل قمر بحر طريق حكاية";

// Letter case is part of the entry: "TRiBE" and "FENiX" carry a lower-case "i" on purpose of the
// spelling. Tags such as "AMBER", "EMBER" and "MARBLE" match words of the english pool once case
// is ignored, so a lower-cased tag can't always be told from a title word. "ArcLight" and its
// neighbours are written closed up because a space would split them into two entries.
inline constexpr const char* groups =
    "NOVA KOGI TRiBE LYRA ORBIT FENiX MARBLE QUASAR RIVET SABLE TUNDRA VELD WISP ZEPHYR AMBER BRiSK CINDER DRIFT "
    "EMBER FJORD GLiNT HALO IRIS JADE KESTREL LUMEN MOSS NiMBUS ONYX PiXL RUNE SLATE TOPAZ UMBRA VORTEX WREN YARROW "
    "ZiNC ArcLight BlueFin CoralReef DuskRider EchoBay FrostByte GreyHaven HighTide";

}  // namespace qb::corpus_words
