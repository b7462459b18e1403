import { Icon, type IconName } from "./Icon";

export function EmptyState({
  title,
  text,
  icon = "film",
  label,
  action,
}: {
  title: string;
  text?: string;
  icon?: IconName;
  label?: string;
  action?: () => void;
}) {
  return (
    <div className="empty">
      <div className="tray-art" aria-hidden="true">
        <span />
        <span />
        <span>
          <Icon name={icon} size={31} />
        </span>
      </div>
      <h2>{title}</h2>
      {text ? <p className="muted">{text}</p> : null}
      {label ? (
        <button type="button" className="primary" onClick={action}>
          <Icon name="add" size={16} />
          {label}
        </button>
      ) : null}
    </div>
  );
}
