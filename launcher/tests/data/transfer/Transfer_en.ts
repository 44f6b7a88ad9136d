<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- English test translation of the transfer texts: the plural forms, and a
     translated shared-items list that must never be shown (that text keeps
     its source form). -->
<TS version="2.1" language="en_US">
<context>
    <name>ShardTransferChoices</name>
    <message numerus="yes">
        <source>%n NIMRA Point(s)</source>
        <translation>
            <numerusform>%n NIMRA Point</numerusform>
            <numerusform>%n NIMRA Points</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n Transfer Token(s)</source>
        <translation>
            <numerusform>%n Transfer Token</numerusform>
            <numerusform>%n Transfer Tokens</numerusform>
        </translation>
    </message>
    <message>
        <source>&lt;ul&gt;&lt;li&gt;Items in shared storage&lt;/li&gt;&lt;li&gt;Shared currencies (Marks, Veltrium Coints, etc.)&lt;/li&gt;&lt;li&gt;Wardrobe Contents&lt;/li&gt;&lt;li&gt;Auspex Points&lt;/li&gt;&lt;/ul&gt;</source>
        <comment>Used in the tooltip for shared items on select character stage and in the confirmation page.</comment>
        <translation>&lt;ul&gt;&lt;li&gt;translated too late&lt;/li&gt;&lt;/ul&gt;</translation>
    </message>
</context>
<context>
    <name>SourceShardModel</name>
    <message numerus="yes">
        <source>%n Character(s)</source>
        <comment>Num characters shown on source shard tree by shard name</comment>
        <translation>
            <numerusform>%n Character</numerusform>
            <numerusform>%n Characters</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n days ago</source>
        <comment>X days</comment>
        <translation>
            <numerusform>%n day ago</numerusform>
            <numerusform>%n days ago</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CharSelectModel</name>
    <message numerus="yes">
        <source>%n days ago</source>
        <comment>X days</comment>
        <translation>
            <numerusform>%n day ago</numerusform>
            <numerusform>%n days ago</numerusform>
        </translation>
    </message>
</context>
</TS>
